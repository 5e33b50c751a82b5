#pragma once
// Running outside programs from tests (the one copy every test uses): a command whose output is
// collected, and a long-running child (a browser) in its own process group that is ended with all
// its helpers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varno::test {

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs `command` through the shell and collects everything it prints.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool ProgramExists(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null").exitCode == 0;
}

// A child process (`argv[0]` searched in PATH) in a new process group, stdin
// from /dev/null, its output going to `logPath` (/dev/null when empty).
// Destruction ends the whole group (SIGTERM, then SIGKILL after 5 s) and
// reaps the child. With `errorPath` standard error goes to that file instead
// (for tools whose standard output the test parses line by line).
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& logPath = "",
                        const std::string& errorPath = "")
      : logPath_(logPath) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = logPath.empty() ? "/dev/null" : logPath;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errorPath.empty())
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends `number` to the child (not its group) while it has not been reaped.
  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Waits for the child's exit; returns its exit status, -1 when a signal
  // ended it or it was never started.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    kill(-pid_, SIGKILL);  // helpers that outlived the main process
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits at most `timeout` for the child's exit: its exit status, or -1 when
  // a signal ended it, it was never started or it did not end in time (the
  // whole group is ended then). Once reaped, the status is kept.
  int wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // helpers that outlived the main process
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitCode_;
  }

  // What the child wrote to `logPath` so far.
  std::string output() const {
    if (logPath_.empty()) return "";
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(-pid_, SIGCONT);  // a stopped child must run to take the SIGTERM
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);  // helpers that outlived the main process
    pid_ = -1;
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// The lines of a file a child writes (its output so far).
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until a line of the file at `path` contains `needle`; `found` gets
// the line.
inline bool WaitForLine(const std::string& path, const std::string& needle, std::string* found,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& line : ReadLines(path))
      if (line.find(needle) != std::string::npos) {
        if (found) *found = line;
        return true;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Waits until at least `count` lines of the file at `path` contain `needle`.
inline bool WaitForLines(const std::string& path, const std::string& needle, size_t count,
                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    size_t seen = 0;
    for (const auto& line : ReadLines(path)) seen += line.find(needle) != std::string::npos;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace varno::test
