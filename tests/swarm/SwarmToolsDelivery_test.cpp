// The stream delivered over real UDP: varno-tracker, a varno-swarmnode source
// and five viewers, each its own process, inside a private network namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"

extern char** environ;

namespace {

#if defined(VARNO_TRACKER_BIN) && defined(VARNO_SWARMNODE_BIN)

using namespace std::chrono_literals;

// A child process whose standard output goes to a file.
class Child {
 public:
  Child(std::vector<std::string> args, std::string outputPath) : output_(std::move(outputPath)) {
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
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
  }
  bool started() const { return pid_ > 0; }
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

bool WaitForLine(const Child& p, const std::string& needle, std::string* found,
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

TEST(SwarmToolsDeliveryTest, SourceAndFiveViewersDeliverTheStreamOverUdpInAPrivateNetwork) {
  varno::test::RunInPrivateNetwork(
      [] {
        char dir[] = "/tmp/varno-swarm-delivery-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const std::string base(dir);

        Child tracker({VARNO_TRACKER_BIN, "--bind", "127.0.0.1:7700", "--seconds", "40"},
                      base + "/tracker.out");
        ASSERT_TRUE(tracker.started());
        ASSERT_TRUE(WaitForLine(tracker, "listening on ", nullptr, 5s));

        Child source({VARNO_SWARMNODE_BIN, "source", "--tracker", "127.0.0.1:7700", "--seed",
                      std::string(64, '5'), "--seconds", "30", "--kbps", "2500"},
                     base + "/source.out");
        std::string first;
        ASSERT_TRUE(WaitForLine(source, "public_key", &first, 5s));
        const std::string key = nlohmann::json::parse(first)["public_key"];
        ASSERT_TRUE(WaitForLine(source, "\"joined\"", nullptr, 5s));

        constexpr int kViewers = 5;
        std::vector<std::unique_ptr<Child>> viewers;
        for (int i = 0; i < kViewers; ++i)
          viewers.push_back(std::make_unique<Child>(
              std::vector<std::string>{VARNO_SWARMNODE_BIN, "viewer", "--tracker", "127.0.0.1:7700",
                                       "--key", key, "--seconds", "6"},
              base + "/viewer" + std::to_string(i) + ".out"));
        for (int i = 0; i < kViewers; ++i) {
          SCOPED_TRACE("viewer " + std::to_string(i));
          EXPECT_EQ(viewers[i]->wait(), 0);
          auto lines = viewers[i]->lines();
          ASSERT_GE(lines.size(), 2u);
          // Every message line is "ok", and the sequence numbers follow each
          // other without a gap or a repeat from the first one on.
          int64_t previous = -1;
          size_t delivered = 0;
          for (const auto& line : lines) {
            auto j = nlohmann::json::parse(line);
            if (!j.contains("seq")) continue;  // events and the summary
            EXPECT_EQ(j["ok"], true) << line;
            int64_t seq = j["seq"];
            if (previous >= 0) {
              EXPECT_EQ(seq, previous + 1) << line;
            }
            previous = seq;
            ++delivered;
          }
          // 2500 kbit/s of 1000-byte messages is 312 a second: a viewer that
          // watched for 6 s delivers well over a thousand of them.
          EXPECT_GT(delivered, 1000u);
          auto summary = nlohmann::json::parse(lines.back());
          EXPECT_EQ(summary["summary"], true);
          EXPECT_EQ(summary["skipped"], 0);
        }
        std::string cleanup = "rm -rf " + base;
        EXPECT_EQ(std::system(cleanup.c_str()), 0);
      },
      90);
}

#endif

}  // namespace
