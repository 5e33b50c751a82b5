#pragma once
// The whole life of the program `varno` on its first thread: settings, logs,
// a waiting installer, the single-instance check, the session, the user
// interface, the loop, and the shutdown.
#include <atomic>
#include <memory>
#include <string>

#include "basis/log/FileLogger.h"

// The program's log file: a rotating file logger with the standard line
// format.
class file_logger : public basis::log::FileLogger {
 public:
  file_logger(const std::string& path, uint64_t max_bytes, uint64_t max_files);
};

// The session's completion callback: logs and raises `threads_completed`.
void signalThreadsCompleted(int code);
extern std::atomic<int> threads_completed;

// Asks the loop of `run_program` to end as the tray's exit command does.
// Safe from a signal handler.
void request_program_exit();

// Runs the program; the result is the process's exit code (255 for a rejected
// command line).
int run_program(int argc, char** argv);
