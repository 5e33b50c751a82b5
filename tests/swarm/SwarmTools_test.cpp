// The swarm tools as a user runs them: varno-tracker, a varno-swarmnode
// source and two viewers, each its own process, on 127.0.0.1.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

#if defined(VARNO_TRACKER_BIN) && defined(VARNO_SWARMNODE_BIN)

using namespace std::chrono_literals;

// A child process whose standard output goes to a file.
class Process {
 public:
  Process(std::vector<std::string> args, std::string outputPath) : output_(std::move(outputPath)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
  }
  bool started() const { return pid_ > 0; }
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

bool WaitForLine(const Process& p, const std::string& needle, std::string* found,
                 std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& line : p.lines())
      if (line.find(needle) != std::string::npos) {
        if (found) *found = line;
        return true;
      }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(SwarmToolsTest, TrackerSourceAndTwoViewersOnLoopback) {
  char dir[] = "/tmp/varno-swarm-tools-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string base(dir);

  Process tracker({VARNO_TRACKER_BIN, "--bind", "127.0.0.1:0", "--seconds", "30", "--log",
                   base + "/tracker.jsonl"},
                  base + "/tracker.out");
  ASSERT_TRUE(tracker.started());
  std::string listening;
  ASSERT_TRUE(WaitForLine(tracker, "listening on ", &listening, 5s));
  const std::string endpoint = listening.substr(std::string("listening on ").size());

  Process source({VARNO_SWARMNODE_BIN, "source", "--tracker", endpoint, "--seed", std::string(64, '7'),
                  "--seconds", "30", "--kbps", "500", "--wallet", "tools-wallet"},
                 base + "/source.out");
  std::string first;
  ASSERT_TRUE(WaitForLine(source, "public_key", &first, 5s));
  auto ids = nlohmann::json::parse(first);
  const std::string key = ids["public_key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(std::string(ids["swarm_id"]).size(), 64u);
  ASSERT_TRUE(WaitForLine(source, "\"joined\"", nullptr, 5s));

  std::vector<std::unique_ptr<Process>> viewers;
  for (int i = 0; i < 2; ++i)
    viewers.push_back(std::make_unique<Process>(
        std::vector<std::string>{VARNO_SWARMNODE_BIN, "viewer", "--tracker", endpoint, "--key", key,
                                 "--seconds", "3"},
        base + "/viewer" + std::to_string(i) + ".out"));
  for (auto& v : viewers) {
    EXPECT_EQ(v->wait(), 0);
    auto lines = v->lines();
    ASSERT_FALSE(lines.empty());
    auto summary = nlohmann::json::parse(lines.back());
    EXPECT_EQ(summary["summary"], true);
    EXPECT_EQ(summary["joined"], true);
    EXPECT_EQ(summary["chat_server"], "127.0.0.1:31600");
    EXPECT_EQ(summary["wallet"], "tools-wallet");
    EXPECT_EQ(summary["viewers"], 2);
  }
  std::ifstream log(base + "/tracker.jsonl");
  size_t joins = 0;
  for (std::string line; std::getline(log, line);) joins += nlohmann::json::parse(line)["type"] == "JoinSwarm";
  EXPECT_GE(joins, 3u);
  std::string cleanup = "rm -rf " + base;
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

#endif

}  // namespace
