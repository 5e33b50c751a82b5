#pragma once
// A tool run as its own process for the swarm tool tests: standard input
// from /dev/null, standard output to a file the test reads line by line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varno::test {

class ToolProcess {
 public:
  ToolProcess(std::vector<std::string> args, std::string outputPath)
      : output_(std::move(outputPath)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A process still running is ended with SIGTERM.
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends `number` to a process that has not been waited for.
  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Waits for the exit; returns the exit status, -1 on a signal.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> lines() const {
    std::ifstream in(output_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::string output_;
};

// Waits until a line of `p`'s output contains `needle`; `found` gets the line.
inline bool WaitForLine(const ToolProcess& p, const std::string& needle, std::string* found,
                        std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& line : p.lines())
      if (line.find(needle) != std::string::npos) {
        if (found) *found = line;
        return true;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Waits until at least `count` lines of `p`'s output contain `needle`.
inline bool WaitForLines(const ToolProcess& p, const std::string& needle, size_t count,
                         std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    size_t seen = 0;
    for (const auto& line : p.lines()) seen += line.find(needle) != std::string::npos;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace varno::test
