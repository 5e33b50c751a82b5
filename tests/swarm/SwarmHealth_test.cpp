#include "p2p/SwarmHealth.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/RecordingLogger.h"

namespace p2p {
namespace {

class SwarmHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSwarmHealthForTesting();
    savedThreshold_ = gZeroBitrateThreshold;
  }
  void TearDown() override {
    gZeroBitrateThreshold = savedThreshold_;
    ResetSwarmHealthForTesting();
  }

 private:
  uint8_t savedThreshold_ = 0;
};

TEST_F(SwarmHealthTest, ZeroBitrateReportsPastTheThresholdSetStatus4) {
  varno::test::ScopedRecordingLogger log;
  gZeroBitrateThreshold = 2;
  SetSwarmBitrate(0);
  SetSwarmBitrate(0);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusNormal);
  EXPECT_EQ(ZeroBitrateCount(), 2);
  SetSwarmBitrate(0);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusZeroBitrate);
  EXPECT_TRUE(log->contains("zero bitrate error occured", basis::log::kWarning));
  EXPECT_TRUE(log->contains("swarm bitrate: 0", basis::log::kWarning));

  SetSwarmBitrate(1500000);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusNormal);
  EXPECT_EQ(ZeroBitrateCount(), 0);
  EXPECT_EQ(SwarmBitrate(), 1500000u);
  EXPECT_TRUE(log->contains("zero bitrate error reset", basis::log::kDebug));
  EXPECT_TRUE(log->contains("swarm bitrate: 1500000", basis::log::kDebug));
}

TEST_F(SwarmHealthTest, NonZeroReportLeavesOtherStatusesAlone) {
  gZeroBitrateThreshold = 1;
  SetSwarmStatus(kSwarmStatusStreamerOffline);
  SetSwarmBitrate(5);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusStreamerOffline);
}

TEST_F(SwarmHealthTest, ThresholdZeroSwitchesTheCheckOff) {
  varno::test::ScopedRecordingLogger log;
  gZeroBitrateThreshold = 0;
  for (int i = 0; i < 10; ++i) SetSwarmBitrate(0);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusNormal);
  EXPECT_TRUE(log->records().empty());
}

TEST_F(SwarmHealthTest, MassivePayloadsLogAtMostOnceASecond) {
  varno::test::ScopedRecordingLogger log(basis::log::kWarning);
  const int64_t second = 1000000000;
  ReportMassivePayloads(300, 50 * second);
  ReportMassivePayloads(301, 50 * second + second / 2);  // another Peer, same second
  EXPECT_EQ(SwarmStatus(), kSwarmStatusMassivePayloads);
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].text, "Massive payloadsHad size: 300");
  SetSwarmStatus(kSwarmStatusNormal);
  ReportMassivePayloads(302, 51 * second);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusMassivePayloads);
  EXPECT_EQ(log->records().size(), 2u);
}

TEST_F(SwarmHealthTest, MassivePayloadsSetTheStatusEvenWhenWarningsAreOff) {
  varno::test::ScopedRecordingLogger log(basis::log::kError);
  ReportMassivePayloads(300);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusMassivePayloads);
  EXPECT_TRUE(log->records().empty());
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

// Peers on several service threads report at once: one line between them.
TEST_F(SwarmHealthTest, ConcurrentMassivePayloadReportsLogOnce) {
  varno::test::ScopedRecordingLogger log(basis::log::kWarning);
  const int64_t now = int64_t{7} * 1000000000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, now] {
      for (int i = 0; i < 100; ++i) {
        ReportMassivePayloads(static_cast<uint64_t>(300 + t), now + i);
        SetSwarmBitrate(static_cast<uint32_t>(i));
        (void)SwarmStatus();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log->records().size(), 1u);
}

}  // namespace
}  // namespace p2p
