// The stream delivered over real UDP: varno-tracker, a varno-swarmnode source
// and five viewers, each its own process, inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "swarm/support/ToolOutput.h"

namespace {

using namespace std::chrono_literals;

using varno::test::JsonLines;
using varno::test::WaitForLine;
using varno::test::WaitForLines;
using Child = varno::test::ChildProcess;

TEST(SwarmToolsDeliveryTest, SourceAndFiveViewersDeliverTheStreamOverUdpInAPrivateNetwork) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-swarm-delivery");
        ASSERT_TRUE(dir.ok());
        const std::string base = dir.path();

        // The tracker and the source run until the test ends them.
        Child tracker({VARNO_TRACKER_BIN, "--bind", "127.0.0.1:7700", "--seconds", "300"},
                      base + "/tracker.out");
        ASSERT_TRUE(tracker.started());
        ASSERT_TRUE(WaitForLine(tracker, "listening on ", nullptr, 30s));

        Child source({VARNO_SWARMNODE_BIN, "source", "--tracker", "127.0.0.1:7700", "--seed",
                      std::string(64, '5'), "--seconds", "300", "--kbps", "2500"},
                     base + "/source.out");
        std::string first;
        ASSERT_TRUE(WaitForLine(source, "public_key", &first, 30s));
        const std::string key = nlohmann::json::parse(first)["public_key"];
        ASSERT_TRUE(WaitForLine(source, "\"joined\"", nullptr, 30s));

        constexpr int kViewers = 5;
        std::vector<std::unique_ptr<Child>> viewers;
        for (int i = 0; i < kViewers; ++i)
          viewers.push_back(std::make_unique<Child>(
              std::vector<std::string>{VARNO_SWARMNODE_BIN, "viewer", "--tracker", "127.0.0.1:7700",
                                       "--key", key, "--seconds", "300"},
              base + "/viewer" + std::to_string(i) + ".out"));
        // Each viewer watches until it has delivered well over a thousand
        // messages (2500 kbit/s of 1000-byte messages is 312 a second: about
        // 6 s), however long a loaded machine takes to get it there (within
        // the test's time limit).
        const auto deadline = std::chrono::steady_clock::now() + 150s;
        for (int i = 0; i < kViewers; ++i) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          EXPECT_TRUE(WaitForLines(*viewers[i], "\"seq\"", 1500, std::max(left, 0ms)))
              << "viewer " << i;
        }
        for (auto& viewer : viewers) viewer->signal(SIGTERM);
        for (int i = 0; i < kViewers; ++i) {
          SCOPED_TRACE("viewer " + std::to_string(i));
          EXPECT_EQ(viewers[i]->wait(60s), 0);
          auto lines = JsonLines(*viewers[i]);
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
          EXPECT_GT(delivered, 1000u);
          auto summary = nlohmann::json::parse(lines.back());
          EXPECT_EQ(summary["summary"], true);
          EXPECT_EQ(summary["skipped"], 0);
        }
      },
      270);  // within the runner's 300 s per test
}

}  // namespace
