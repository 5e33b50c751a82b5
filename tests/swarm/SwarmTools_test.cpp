// The swarm tools as a user runs them: varno-tracker, a varno-swarmnode
// source and two viewers, each its own process, on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "swarm/support/ToolOutput.h"

namespace {

using namespace std::chrono_literals;

using varno::test::JsonLines;
using varno::test::WaitForLine;
using Process = varno::test::ChildProcess;

TEST(SwarmToolsTest, TrackerSourceAndTwoViewersOnLoopback) {
  varno::test::TempDir dir("varno-swarm-tools");
  ASSERT_TRUE(dir.ok());
  const std::string base = dir.path();

  // The tracker and the source run until the test ends them.
  Process tracker({VARNO_TRACKER_BIN, "--bind", "127.0.0.1:0", "--seconds", "300", "--log",
                   base + "/tracker.jsonl"},
                  base + "/tracker.out");
  ASSERT_TRUE(tracker.started());
  std::string listening;
  ASSERT_TRUE(WaitForLine(tracker, "listening on ", &listening, 30s));
  const std::string endpoint = listening.substr(std::string("listening on ").size());

  Process source(
      {VARNO_SWARMNODE_BIN, "source", "--tracker", endpoint, "--seed", std::string(64, '7'),
       "--seconds", "300", "--kbps", "500", "--wallet", "tools-wallet"},
      base + "/source.out");
  std::string first;
  ASSERT_TRUE(WaitForLine(source, "public_key", &first, 30s));
  auto ids = nlohmann::json::parse(first);
  const std::string key = ids["public_key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(std::string(ids["swarm_id"]).size(), 64u);
  ASSERT_TRUE(WaitForLine(source, "\"joined\"", nullptr, 30s));

  std::vector<std::unique_ptr<Process>> viewers;
  for (int i = 0; i < 2; ++i)
    viewers.push_back(std::make_unique<Process>(
        std::vector<std::string>{VARNO_SWARMNODE_BIN, "viewer", "--tracker", endpoint, "--key", key,
                                 "--seconds", "300"},
        base + "/viewer" + std::to_string(i) + ".out"));
  // The viewers run until each has learnt what it should (however long a
  // loaded machine takes), then both are ended at once, so neither sees the
  // other leave before its summary.
  const auto deadline = std::chrono::steady_clock::now() + 150s;  // within the test's time limit
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    0ms);
  };
  for (size_t i = 0; i < viewers.size(); ++i) {
    EXPECT_TRUE(WaitForLine(*viewers[i], "\"event\":\"chat_server\"", nullptr, left()));
    EXPECT_TRUE(WaitForLine(*viewers[i], "\"address\":\"tools-wallet\"", nullptr, left()));
    EXPECT_TRUE(WaitForLine(*viewers[i], "\"event\":\"viewers\",\"count\":2", nullptr, left()));
  }
  for (auto& v : viewers) v->signal(SIGTERM);
  for (size_t i = 0; i < viewers.size(); ++i) {
    EXPECT_EQ(viewers[i]->wait(60s), 0);
    auto lines = JsonLines(*viewers[i]);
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
  for (std::string line; std::getline(log, line);)
    joins += nlohmann::json::parse(line)["type"] == "JoinSwarm";
  EXPECT_GE(joins, 3u);
}

}  // namespace
