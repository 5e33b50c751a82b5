#include "live/viewer/PeerSource.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SwarmEnds.h"
#include "basis/task/TaskThread.h"
#include "live/messages.pb.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"
#include "transmission/Recorders.h"

// The peer source with a scheduler run by hand and recorded wrapper builds.
// Tests that build real peer engines run in a private network of their own
// (the port forwarder looks for a UPnP gateway); nothing answers at the
// tracker address.
namespace live::viewer {
namespace {

using live::test::ManualTaskScheduler;
using live::test::RecordingListener;
using live::test::RecordingMedia;
using live::test::WatchedPeerSource;
using Strings = std::vector<std::string>;

const std::array<uint8_t, 32> kViewedKey = {0xAA, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                            11,   12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                            22,   23, 24, 25, 26, 27, 28, 29, 30, 31};

PeerNetworkConfig ViewerConfig() { return live::test::TestPeerNetwork(); }

// The texts of the peer source's own records, in order (the port
// forwarder's worker logs too, whenever its thread gets to it).
Strings ViewerLogTexts(varno::test::ScopedRecordingLogger& log) {
  Strings texts;
  for (const auto& r : log->records())
    if (std::string(r.file).find("live/src/viewer/PeerSource") != std::string::npos)
      texts.push_back(r.text);
  return texts;
}

// Stream messages as the transmitter frames them.
void Deliver(p2p::PeerDelegate& delegate, const std::string& message) {
  delegate.messageReceived(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}
const std::string kClearStream = std::string(1, '\x05');  // encryption parameters: none
std::string VideoFrameMessage() { return std::string(1, '\x01') + std::string(16, '\0') + "frame"; }
std::string KeyIdMessage(const std::string& keyId) {
  proto::EncryptionParameters parameters;
  parameters.set_key_id(keyId);
  parameters.set_nonce(std::string(8, 'n'));
  return std::string(1, '\x05') + parameters.SerializeAsString();
}

struct ViewerFixture {
  ManualTaskScheduler scheduler;
  RecordingListener listener;
  RecordingMedia media;
  WatchedPeerSource source{&scheduler, &media, &listener, &media, &media, &media, &media};
};

TEST(PeerSourceTest, StopBeforeStartAndTwiceDoesNothing) {
  ViewerFixture f;
  varno::test::ScopedRecordingLogger log;
  f.source.stop();
  f.source.stop();
  EXPECT_TRUE(ViewerLogTexts(log).empty());
  EXPECT_EQ(f.scheduler.pending(), 0u);
}

TEST(PeerSourceTest, TrackerThatDoesNotResolveGivesZeros) {
  ViewerFixture f;
  varno::test::ScopedRecordingLogger log;
  f.source.start("127.0.0.1:0", kViewedKey, ViewerConfig());
  EXPECT_EQ(ViewerLogTexts(log),
            (Strings{"connecting to tracker 127.0.0.1:0", "unable to resolve tracker"}));
  EXPECT_TRUE(log->contains("unable to resolve tracker", basis::log::kError));
  EXPECT_TRUE(f.source.wrappers.requests().empty());
  const auto s = f.source.statistics();
  EXPECT_EQ(s.totalSentBytes + s.totalReceivedBytes + s.downloadedBytes + s.estimatedMemoryUsage,
            0u);
  EXPECT_EQ(f.source.walletAddress(), "");
  EXPECT_EQ(f.scheduler.pending(), 0u);
}

struct Nat64Case {
  const char* ipv4Route;
  const char* ipv6Route;
  bool nat64;
};

// NAT64 only on a host whose IPv4 route is missing (a loopback answer, any
// of 127/8) while an IPv6 route exists.
TEST(PeerSourceTest, Nat64IsChosenOnlyWithoutAnIPv4Route) {
  const Nat64Case cases[] = {
      {"127.0.0.1", "2001:db8::5", true}, {"127.0.0.53", "2001:db8::5", true},
      {"127.0.0.1", "::1", false},        {"192.0.2.10", "2001:db8::5", false},
      {"192.0.2.10", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ipv4Route) + " / " + c.ipv6Route);
    ViewerFixture f;
    f.source.ipv4Route = boost::asio::ip::make_address(c.ipv4Route);
    f.source.ipv6Route = boost::asio::ip::make_address(c.ipv6Route);
    f.source.buildWrappers = false;
    varno::test::ScopedRecordingLogger log;
    f.source.start("127.0.0.1:3004", kViewedKey, ViewerConfig());
    const auto requests = f.source.wrappers.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].nat64, c.nat64);
    EXPECT_EQ(log->contains("using nat64", basis::log::kInfo), c.nat64);
    // No wrapper: the start ends in a full stop.
    EXPECT_TRUE(log->contains("unable to create peer", basis::log::kError));
    EXPECT_EQ(f.scheduler.pending(), 0u);
  }
}

TEST(PeerSourceTest, StatisticsDoNotWaitForAStartInProgress) {
  varno::test::RunInPrivateNetwork([] {
    ViewerFixture f;
    f.source.wrappers.hold();
    std::thread starter([&] { f.source.start("127.0.0.1:9", kViewedKey, ViewerConfig()); });
    // The start is now inside the peer lock, building the wrapper.
    f.source.wrappers.waitUntilInside();
    auto reading = std::async(std::launch::async, [&] {
      return std::make_pair(f.source.statistics(), f.source.walletAddress());
    });
    // Only a hang would take this long; a waiting read would never end.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [s, wallet] = reading.get();
    EXPECT_EQ(s.skipCount + s.sessionStartCount + s.connectedPeerCount + s.estimatedMemoryUsage +
                  s.downloadedBytes + s.totalSentBytes + s.totalReceivedBytes,
              0u);
    EXPECT_EQ(s.currentStatus + s.liveViewersCount, 0u);
    EXPECT_EQ(wallet, "");
    f.source.wrappers.release();
    starter.join();
    // Once running, the peer's join requests to the tracker count.
    EXPECT_TRUE(varno::test::WaitFor([&] { return f.source.statistics().totalSentBytes > 0; }));
    EXPECT_GT(f.source.statistics().estimatedMemoryUsage, 0u);
  });
}

TEST(PeerSourceTest, FirstFrameIsReportedOncePerStart) {
  varno::test::RunInPrivateNetwork([] {
    ViewerFixture f;
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      f.source.start("127.0.0.1:9", kViewedKey, ViewerConfig());
      auto receiver = f.source.wrappers.requests().back().delegate;
      // No frame yet: the check comes back 300 ms later, again and again.
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.scheduler.runAll(), 1u);
        const auto due = f.scheduler.dueTimes();
        ASSERT_EQ(due.size(), 1u);
      }
      EXPECT_EQ(f.listener.firstFrames(), size_t(run - 1));
      Deliver(*receiver, kClearStream);
      Deliver(*receiver, VideoFrameMessage());
      Deliver(*receiver, VideoFrameMessage());
      EXPECT_EQ(f.scheduler.runAll(), 1u);
      EXPECT_EQ(f.listener.firstFrames(), size_t(run));
      EXPECT_GE(f.listener.firstFrameDelays.back(), 0);
      // The check ends after reporting.
      EXPECT_EQ(f.scheduler.pending(), 0u);
    }
    EXPECT_EQ(f.media.events.size(), 4u);  // the four frames reached the media receiver
  });
}

TEST(PeerSourceTest, WithoutAListenerTheCheckStillEnds) {
  varno::test::RunInPrivateNetwork([] {
    ManualTaskScheduler scheduler;
    RecordingMedia media;
    WatchedPeerSource source(&scheduler, &media, nullptr, &media, &media, nullptr, &media);
    source.start("127.0.0.1:9", kViewedKey, ViewerConfig());
    auto receiver = source.wrappers.requests().back().delegate;
    Deliver(*receiver, kClearStream);
    Deliver(*receiver, VideoFrameMessage());
    scheduler.runAll();
    EXPECT_EQ(scheduler.pending(), 0u);
  });
}

TEST(PeerSourceTest, StopCancelsAPendingCheck) {
  varno::test::RunInPrivateNetwork([] {
    ViewerFixture f;
    f.source.start("127.0.0.1:9", kViewedKey, ViewerConfig());
    auto receiver = f.source.wrappers.requests().back().delegate;
    Deliver(*receiver, kClearStream);
    Deliver(*receiver, VideoFrameMessage());
    ASSERT_EQ(f.scheduler.pending(), 1u);  // the check, not yet run
    f.source.stop();
    f.scheduler.runAll();
    EXPECT_EQ(f.listener.firstFrames(), 0u);
    EXPECT_EQ(f.scheduler.pending(), 0u);
    // The stopped receiver takes no more messages.
    const size_t events = f.media.events.size();
    Deliver(*receiver, VideoFrameMessage());
    EXPECT_EQ(f.media.events.size(), events);
    const auto s = f.source.statistics();
    EXPECT_EQ(s.totalSentBytes, 0u);
  });
}

TEST(PeerSourceTest, NewKeyIdsReachTheListenerOnTheScheduler) {
  varno::test::RunInPrivateNetwork([] {
    ViewerFixture f;
    f.source.start("127.0.0.1:9", kViewedKey, ViewerConfig());
    auto receiver = f.source.wrappers.requests().back().delegate;
    Deliver(*receiver, KeyIdMessage("key-1"));
    Deliver(*receiver, KeyIdMessage("key-1"));  // not new: no second notice
    EXPECT_TRUE(f.listener.keyIds.empty());     // only the scheduler calls the listener
    f.scheduler.runAll();
    EXPECT_EQ(f.listener.keyIds, (Strings{"key-1"}));
  });
}

// Readers on other threads while the owner starts and stops, frames arrive
// and the scheduler's thread runs the checks; run under ThreadSanitizer.
TEST(PeerSourceTest, ConcurrentReadsDuringStartStopAndFrames) {
  varno::test::RunInPrivateNetwork([] {
    basis::TaskThread tasks("viewer tasks");
    RecordingListener listener;
    WatchedPeerSource source(&tasks, nullptr, &listener, nullptr, nullptr, nullptr, nullptr);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        (void)source.statistics();
        (void)source.walletAddress();
        (void)source.messageStatistics();
      }
    });
    std::thread frames([&] {
      while (!done) {
        auto requests = source.wrappers.requests();
        if (!requests.empty()) {
          Deliver(*requests.back().delegate, kClearStream);
          Deliver(*requests.back().delegate, VideoFrameMessage());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (int i = 0; i < 10; ++i) {
      source.start("127.0.0.1:9", kViewedKey, ViewerConfig());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      source.stop();
    }
    done = true;
    reader.join();
    frames.join();
    // At most one report per start.
    EXPECT_LE(listener.firstFrames(), 10u);
  });
}

}  // namespace
}  // namespace live::viewer
