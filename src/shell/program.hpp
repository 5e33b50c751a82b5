#pragma once
// The whole life of the program `varno` on its first thread: settings, logs,
// a waiting installer, the single-instance check, the session, the user
// interface, the loop, and the shutdown.
//
// `run_program` does the start-up up to the single-instance check, then
// hands the running instance to a front end. The background front end
// (`run_in_background`) has no window: the user interface opens in the
// browser and its address is printed; page messages are logged and wait for
// the browser's page, which fetches them (GET "context"). A desktop
// front end uses the same pieces: `program_session` (the session with every
// API route), `request_program_exit` / `program_exit_requested` for the exit
// path (SIGINT and SIGTERM take it too), `take_program_ui_request` for a
// second start's request to show the UI, and `shut_down_program_session` for
// the ordered teardown. It drains its own platform's page-message queue.
#include <atomic>
#include <memory>
#include <string>

#include "basis/log/FileLogger.h"

class app_settings;
class platform_api;
class session;
class single_instance;
class update_platform_api;

// The program's log file: a rotating file logger with the standard line
// format.
class file_logger : public basis::log::FileLogger {
 public:
  file_logger(const std::string& path, uint64_t max_bytes, uint64_t max_files);
};

// The session's completion callback: logs and raises `threads_completed`.
void signalThreadsCompleted(int code);
extern std::atomic<int> threads_completed;

// Asks the running front end's loop to end as the tray's exit command does.
// Safe from a signal handler.
void request_program_exit();
// True once an exit was asked for.
bool program_exit_requested();
// Another start asked this instance to show its user interface (the
// single-instance listener's thread calls it); `take_program_ui_request` is
// true once after that (the flag is cleared by the call).
void request_program_ui();
bool take_program_ui_request();

// The session as the program runs it: constructed from the settings with the
// shell's platform objects (the session wires every API route group itself),
// and started. Exceptions of the construction (database, web server, thread)
// leave the constructor.
class program_session {
 public:
  program_session(const app_settings& settings, platform_api* platform,
                  update_platform_api* update_platform);
  ~program_session();
  program_session(const program_session&) = delete;
  program_session& operator=(const program_session&) = delete;

  session& get() { return *session_; }

 private:
  std::unique_ptr<session> session_;
};

// Makes and starts the program's session; on failure logs and prints why
// and returns null (the front end then exits with `kProgramSessionFailed`).
std::unique_ptr<program_session> start_program_session(const app_settings& settings,
                                                       platform_api* platform,
                                                       update_platform_api* update_platform);
// Exit code when the session cannot be made (database, web server, thread).
constexpr int kProgramSessionFailed = 1;
// Exit code when an installation replaced the program while this start
// waited and the program installed could not be started in its place.
constexpr int kProgramStartAgain = 1;

// The shutdown after a front end's loop: logs "exiting", sends the shutdown
// event, then destroys the session on a thread of its own and waits (at most
// 3 s, then on until it ends) for the completion signal. Returns when the
// session is gone.
void shut_down_program_session(std::unique_ptr<program_session>& running,
                               bool send_shutdown_event = true);

// The analytics the front ends send: the start-up event and report, the
// daily reports, the shutdown event.
void send_program_startup_events(session& the_session);
void send_program_daily_reports(session& the_session);
void send_program_shutdown_event(session& the_session);

// The front end without a window: runs until an exit is asked for; the exit
// code.
int run_in_background(app_settings& settings, single_instance& instance);

// A front end with a window (`run_desktop`), taken when a display is there
// and "-b" was not given; it may fall back to `run_in_background`.
using desktop_front_end = int (*)(app_settings& settings, single_instance& instance, int* argc,
                                  char*** argv);

// Runs the program; the result is the process's exit code (255 for a rejected
// command line). Without a desktop front end every start runs in the
// background. A start that waited while an installation replaced the program
// runs the program installed in its place, with the same arguments (or ends
// with kProgramStartAgain when that cannot start).
int run_program(int argc, char** argv, desktop_front_end desktop = nullptr);
