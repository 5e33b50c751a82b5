#include "p2p/Pacer.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "p2p/ManualScheduler.h"

namespace p2p {
namespace {

using std::chrono::microseconds;

const SessionTag kOld{0, 0, 0, 1, 0, 0};
const SessionTag kCurrentTag{0, 0, 0, 1, 0, 1};
const SessionTag kNew{0, 0, 0, 2, 0, 0};

Endpoint Downloader(uint16_t port) {
  return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

std::string ChunkOf(uint32_t sequence) { return "chunk " + std::to_string(sequence); }

// What one send tick handed out, chunks copied while they were valid.
struct PacerSend {
  uint16_t port;
  uint32_t connectionId;
  uint32_t sendCounter;
  std::string chunk;
  int64_t sendTime;
};

class PacerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualScheduler> clock_ = std::make_shared<ManualScheduler>();
  Pacer pacer_{clock_, 5'000'000};

  void SetUp() override { pacer_.setSession(kCurrentTag); }

  void advance(int64_t us) { clock_->advance(microseconds(us)); }
  int64_t now() const { return clock_->now().count(); }

  // Payloads first, first + 6, ..., `count` of them, all at the current time.
  void addClub(uint32_t first, int count, double rate = 60, const SessionTag& tag = kCurrentTag) {
    for (int i = 0; i < count; ++i)
      pacer_.addPayload(tag, first + 6 * i, rate, ChunkOf(first + 6 * i));
  }
  void connect(uint32_t id, uint32_t next, std::vector<uint32_t> received = {}, bool inClub = true,
               const SessionTag& tag = kCurrentTag) {
    pacer_.addConnection(tag, Downloader(uint16_t(id)), id, inClub, next, std::move(received));
  }
  std::vector<PacerSend> tick(int64_t period = 50'000) {
    std::vector<PacerSend> sent;
    pacer_.takeSends(period, [&sent](const PaceSend& s) {
      sent.push_back(PacerSend{
          s.endpoint.port(), s.connectionId, s.sendCounter,
          std::string(reinterpret_cast<const char*>(s.chunk.data), s.chunk.size), s.sendTime});
    });
    return sent;
  }
};

TEST_F(PacerTest, PayloadsThatChangeNothing) {
  pacer_.setSession(kCurrentTag);
  addClub(30, 3);  // 30, 36, 42
  advance(5'000'001);
  pacer_.prune();  // forgets through 42
  ASSERT_EQ(pacer_.forgottenThrough(), 42u);
  addClub(48, 1);
  struct Case {
    const char* name;
    SessionTag tag;
    uint32_t sequence;
    std::string chunk;
  };
  const Case cases[] = {
      {"already held", kCurrentTag, 48, "other bytes"},
      {"forgotten", kCurrentTag, 36, "x"},
      {"at the forgotten mark", kCurrentTag, 42, "x"},
      {"older session", kOld, 54, "x"},
      {"empty chunk", kCurrentTag, 54, ""},
  };
  for (const auto& c : cases) {
    pacer_.addPayload(c.tag, c.sequence, 99, c.chunk);
    EXPECT_EQ(pacer_.history(c.sequence % 6).size(), c.sequence % 6 == 0 ? 1u : 0u) << c.name;
    EXPECT_EQ(pacer_.highestSequence(), 48u) << c.name;
    EXPECT_EQ(pacer_.rate(), 60) << c.name;
  }
  EXPECT_EQ(pacer_.history(0)[0].chunk, ChunkOf(48));
  // A newer session's payload is taken; only setSession changes the tag.
  pacer_.addPayload(kNew, 54, 99, "x");
  EXPECT_EQ(pacer_.history(0).size(), 2u);
  EXPECT_EQ(pacer_.highestSequence(), 54u);
  EXPECT_EQ(pacer_.rate(), 99);
  EXPECT_EQ(pacer_.sessionTag(), kCurrentTag);
}

TEST_F(PacerTest, NewConnectionThatHoldsNothingStartsAtTheLiveEdge) {
  addClub(964, 7);  // club 4: 964 ... 1000
  connect(1, 4);
  EXPECT_EQ(pacer_.nextNeededOf(4, 1), 1006u);
  EXPECT_TRUE(pacer_.queueOf(4, 1).empty());
  EXPECT_EQ(pacer_.queued(), 0u);
  // It gets what comes next.
  addClub(1006, 1);
  EXPECT_EQ(pacer_.queueOf(4, 1), (std::vector<uint32_t>{1006}));
}

TEST_F(PacerTest, NewConnectionGetsTheBacklogItLacks) {
  addClub(952, 9);  // 952 ... 1000
  connect(1, 964, {970});
  EXPECT_EQ(pacer_.nextNeededOf(4, 1), 964u);
  EXPECT_EQ(pacer_.queueOf(4, 1), (std::vector<uint32_t>{964, 976, 982, 988, 994, 1000}));
  EXPECT_EQ(pacer_.queued(), 6u);
  EXPECT_EQ(pacer_.connectionCount(), 1u);
  // A renewed connection is still one connection with one queue.
  connect(1, 964, {970, 976});
  EXPECT_EQ(pacer_.connectionCount(), 1u);
  EXPECT_EQ(pacer_.queueOf(4, 1), (std::vector<uint32_t>{964, 982, 988, 994, 1000}));
  EXPECT_EQ(pacer_.queued(), 5u);
}

TEST_F(PacerTest, AckCountersMustGrowExceptZero) {
  addClub(30, 10);  // 30 ... 84
  connect(7, 30);
  ASSERT_EQ(pacer_.queueOf(0, 7).size(), 10u);
  for (int i = 0; i < 10; ++i) pacer_.staleConnections(0, 0);  // AckRequests 1 to 10
  pacer_.acknowledge(kCurrentTag, 0, 7, {36}, 30, 3);
  EXPECT_EQ(pacer_.queueOf(0, 7).size(), 9u);
  // Equal to the last applied one: ignored.
  pacer_.acknowledge(kCurrentTag, 0, 7, {}, 60, 3);
  EXPECT_EQ(pacer_.nextNeededOf(0, 7), 30u);
  // Zero always applies.
  pacer_.acknowledge(kCurrentTag, 0, 7, {}, 60, 0);
  EXPECT_EQ(pacer_.nextNeededOf(0, 7), 60u);
  EXPECT_EQ(pacer_.queueOf(0, 7), (std::vector<uint32_t>{60, 66, 72, 78, 84}));
  EXPECT_EQ(pacer_.queued(), 5u);
  // Unknown connections and clubs are ignored.
  pacer_.acknowledge(kCurrentTag, 0, 8, {}, 84, 9);
  pacer_.acknowledge(kCurrentTag, 1, 7, {}, 84, 9);
  pacer_.acknowledge(kCurrentTag, 17, 7, {}, 84, 9);
  EXPECT_EQ(pacer_.queued(), 5u);
  // The Ack message form: club and next needed from the set's base.
  ReceivedSet set;
  set.base = 72;
  set.numbers = {84};
  pacer_.acknowledge(kCurrentTag, 7, set, 10);
  EXPECT_EQ(pacer_.queueOf(0, 7), (std::vector<uint32_t>{72, 78}));
}

// Acks in a downloader's name that it did not send (copies with other bytes,
// from whoever can put its address on a datagram) must not stop the
// connection: an Ack claiming a counter beyond every one sent is ignored
// (taken, it would make each genuine Ack after it look stale), and an Ack
// that moves the next needed number back requeues the payloads that a
// forged one moving it ahead had dropped.
TEST_F(PacerTest, AcksThatNoDownloaderCouldHaveSentDoNotStopTheConnection) {
  addClub(30, 10);  // 30 ... 84
  connect(7, 30);
  for (int i = 0; i < 5; ++i) pacer_.staleConnections(0, 0);  // AckRequests 1 to 5
  // A counter never sent, with a next needed number far ahead: ignored.
  pacer_.acknowledge(kCurrentTag, 0, 7, {}, 0x60000000, 0x80000005);
  EXPECT_EQ(pacer_.nextNeededOf(0, 7), 30u);
  EXPECT_EQ(pacer_.queueOf(0, 7).size(), 10u);
  // The genuine Ack that follows is applied.
  pacer_.acknowledge(kCurrentTag, 0, 7, {36}, 30, 4);
  EXPECT_EQ(pacer_.queueOf(0, 7).size(), 9u);
  // A counter that was sent, with the next needed number moved ahead: the
  // queue below it goes...
  pacer_.acknowledge(kCurrentTag, 0, 7, {}, 72, 5);
  EXPECT_EQ(pacer_.queueOf(0, 7), (std::vector<uint32_t>{72, 78, 84}));
  // ... and comes back with the downloader's next genuine Ack, less what it has.
  pacer_.staleConnections(0, 0);
  pacer_.acknowledge(kCurrentTag, 0, 7, {36, 48}, 30, 6);
  EXPECT_EQ(pacer_.queueOf(0, 7), (std::vector<uint32_t>{30, 42, 54, 60, 66, 72, 78, 84}));
  EXPECT_EQ(pacer_.queued(), 8u);
  advance(200'000);
  const auto sent = tick();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].chunk, ChunkOf(30));
}

TEST_F(PacerTest, SendsOlderThanFortyMillisecondsUpToTheAcknowledgedOneAreLost) {
  pacer_.setSession(kCurrentTag);
  connect(1, 36, {}, true);
  for (int i = 0; i < 4; ++i) pacer_.staleConnections(0, 0);  // uses counters 1 to 4
  // One connection at 600 chunks/s: a budget of about 100 payloads a second.
  addClub(36, 1, 600);
  advance(50'000);
  auto first = tick();
  addClub(42, 1, 600);
  advance(40'000);
  auto second = tick();
  addClub(48, 1, 600);
  advance(10'000);
  auto third = tick();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(first[0].sendCounter, 5u);
  EXPECT_EQ(second[0].sendCounter, 6u);
  EXPECT_EQ(third[0].sendCounter, 7u);
  EXPECT_EQ(first[0].chunk, ChunkOf(36));

  // Now: record 5 was sent 50 ms ago, 6 10 ms ago, 7 just now; the Ack
  // covers up to 6 and reports none of them.
  pacer_.acknowledge(kCurrentTag, 0, 1, {}, 36, 6);
  EXPECT_EQ(pacer_.queueOf(0, 1), (std::vector<uint32_t>{36}));
  EXPECT_EQ(pacer_.queued(), 1u);
  // Later, 42 (record 6) is lost too and 48 (record 7) arrived.
  advance(100'000);
  pacer_.acknowledge(kCurrentTag, 0, 1, {48}, 36, 7);
  EXPECT_EQ(pacer_.queueOf(0, 1), (std::vector<uint32_t>{36, 42}));
  // Exactly 40 ms is not yet lost.
  auto resent = tick();
  ASSERT_EQ(resent.size(), 2u);
  advance(40'000);
  pacer_.acknowledge(kCurrentTag, 0, 1, {48}, 36, 9);
  EXPECT_TRUE(pacer_.queueOf(0, 1).empty());
  advance(1);
  ASSERT_EQ(pacer_.staleConnections(0, 0).size(), 1u);  // an AckRequest: counter 10
  pacer_.acknowledge(kCurrentTag, 0, 1, {48}, 36, 10);
  EXPECT_EQ(pacer_.queueOf(0, 1), (std::vector<uint32_t>{36, 42}));
}

TEST_F(PacerTest, PayloadPutBackTwiceIsSentOnce) {
  pacer_.setSession(kCurrentTag);
  connect(1, 36);
  addClub(36, 1, 600);
  advance(50'000);
  ASSERT_EQ(tick().size(), 1u);  // record 1: 36
  // The downloader repeats its Receiving: 36 is queued again while in flight.
  connect(1, 36);
  ASSERT_EQ(pacer_.queueOf(0, 1), (std::vector<uint32_t>{36}));
  advance(50'000);
  ASSERT_EQ(tick().size(), 1u);  // record 2: 36
  // Both records are lost: 36 goes back once.
  advance(50'000);
  pacer_.acknowledge(kCurrentTag, 0, 1, {}, 36, 2);
  EXPECT_EQ(pacer_.queueOf(0, 1), (std::vector<uint32_t>{36}));
  EXPECT_EQ(pacer_.queued(), 1u);
  advance(1'000'000);
  auto sent = tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chunk, ChunkOf(36));
  EXPECT_EQ(pacer_.queued(), 0u);
}

TEST_F(PacerTest, BudgetFollowsConnectionsRateAndQueue) {
  EXPECT_EQ(pacer_.uploadRate(), 0);
  for (uint32_t id = 1; id <= 6; ++id) connect(id, 31);  // club 1
  EXPECT_EQ(pacer_.uploadRate(), 0);                     // no rate yet
  addClub(30, 1, 60);                                    // club 0: sets the rate, queues nothing
  // base = 6 connections x 60 / 6 = 60 per second.
  EXPECT_DOUBLE_EQ(pacer_.uploadRate(), 60);
  EXPECT_EQ(pacer_.drainTime(), 0);
  addClub(31, 1, 60);  // six queued
  EXPECT_DOUBLE_EQ(pacer_.uploadRate(), 66);
  EXPECT_EQ(pacer_.drainTime(), 90'909);
  addClub(37, 2, 60);  // eighteen queued: capped at 1.25 x base
  EXPECT_DOUBLE_EQ(pacer_.uploadRate(), 75);
  EXPECT_EQ(pacer_.queued(), 18u);
  for (uint32_t id = 1; id <= 6; ++id) pacer_.removeConnection(1, id);
  pacer_.removeConnection(1, 99);
  EXPECT_EQ(pacer_.connectionCount(), 0u);
  EXPECT_EQ(pacer_.queued(), 0u);
  EXPECT_EQ(pacer_.uploadRate(), 0);
  advance(1'000'000);
  EXPECT_TRUE(tick().empty());
}

TEST_F(PacerTest, DrainTimeOfAVanishingRateSaturates) {
  connect(1, 30);
  addClub(30, 1, 1e-15);
  EXPECT_EQ(pacer_.drainTime(), std::numeric_limits<int64_t>::max());
}

TEST_F(PacerTest, CreditNeverExceedsOneAfterTheQueuesRunDry) {
  connect(1, 30);
  addClub(30, 3, 6000);  // budget far above the queue
  advance(1'000'000);
  auto sent = tick();
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_LE(pacer_.credit(), 1.0);
  EXPECT_EQ(pacer_.bytesSent(), 3 * ChunkOf(30).size());
  // The next payload waits for credit above one, not for a burst.
  addClub(48, 1, 6000);
  EXPECT_TRUE(tick().empty());  // no time has passed: credit is exactly 1.0
  advance(1);
  EXPECT_EQ(tick().size(), 1u);
}

TEST_F(PacerTest, NineInClubSendsForEveryOtherSend) {
  connect(1, 30, {}, true);
  connect(2, 30, {}, true);
  connect(3, 30, {}, false);
  addClub(30, 100, 480);  // three connections: budget about 300 a second
  advance(200'000);
  auto sent = tick(200'000);
  ASSERT_GE(sent.size(), 40u);
  uint32_t a = sent[0].connectionId;
  uint32_t b = sent[1].connectionId;
  ASSERT_NE(a, 3u);
  ASSERT_NE(b, 3u);
  ASSERT_NE(a, b);
  size_t inClub = 0;
  for (size_t i = 0; i < 40; ++i) {
    if (i % 10 == 9) {
      EXPECT_EQ(sent[i].connectionId, 3u) << i;
    } else {
      EXPECT_EQ(sent[i].connectionId, inClub % 2 == 0 ? a : b) << i;
      ++inClub;
    }
  }
  // Each connection's payloads go smallest first.
  std::vector<std::string> toOther;
  for (const auto& s : sent)
    if (s.connectionId == 3) toOther.push_back(s.chunk);
  EXPECT_EQ(toOther[0], ChunkOf(30));
  EXPECT_EQ(toOther[1], ChunkOf(36));
}

TEST_F(PacerTest, ANewlyReadyConnectionWaitsBehindTheOthers) {
  connect(1, 30, {}, false);
  connect(2, 30, {}, false);
  addClub(30, 10, 6000);
  connect(3, 30, {}, false);  // backlog of ten, joins the list last
  advance(1'000);             // budget ~ 3 x 1000 x 1.25 a second: 3 sends
  auto sent = tick(1'000);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_NE(sent[0].connectionId, 3u);
  EXPECT_NE(sent[1].connectionId, 3u);
  EXPECT_EQ(sent[2].connectionId, 3u);
}

TEST_F(PacerTest, ALateTickStampsItsFirstSendWhenItWasDue) {
  connect(1, 30);
  addClub(30, 5, 6000);
  int64_t start = now();
  advance(70'000);  // 20,000 us late for a 50,000 us period
  auto sent = tick(50'000);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].sendTime, start + 50'000);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].sendTime, now()) << i;
  // An early or punctual tick stamps with now.
  addClub(60, 1, 6000);
  advance(50'000);
  auto next = tick(50'000);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].sendTime, now());
  EXPECT_EQ(next[0].port, 1);
}

TEST_F(PacerTest, PruneEmptiesQueuesAndANewPayloadBringsTheConnectionBack) {
  connect(1, 36);
  addClub(36, 2, 600);  // 36, 42 queued
  ASSERT_EQ(pacer_.queued(), 2u);
  advance(5'000'001);
  pacer_.prune();
  EXPECT_EQ(pacer_.forgottenThrough(), 42u);
  EXPECT_TRUE(pacer_.history(0).empty());
  EXPECT_TRUE(pacer_.queueOf(0, 1).empty());
  EXPECT_EQ(pacer_.queued(), 0u);
  EXPECT_TRUE(tick().empty());
  addClub(48, 1, 600);
  EXPECT_EQ(pacer_.queueOf(0, 1), (std::vector<uint32_t>{48}));
  advance(50'000);
  auto sent = tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chunk, ChunkOf(48));
}

TEST_F(PacerTest, PruneKeepsPayloadsWithinTheWindow) {
  addClub(30, 2);  // 30, 36 at 0
  advance(3'000'000);
  addClub(31, 1);  // 31 at 3 s
  advance(2'000'001);
  pacer_.prune();
  EXPECT_EQ(pacer_.forgottenThrough(), 36u);
  EXPECT_TRUE(pacer_.history(0).empty());
  ASSERT_EQ(pacer_.history(1).size(), 0u);  // 31 is at or below 36: it goes too
  addClub(43, 1);
  advance(4'000'000);
  pacer_.prune();
  EXPECT_EQ(pacer_.history(1).size(), 1u);
}

TEST_F(PacerTest, HoldingsReportHeldNumbersAndTheNextNeeded) {
  pacer_.setSession(kCurrentTag);
  auto empty = pacer_.holdings(3);
  EXPECT_EQ(empty.sessionTag, kCurrentTag);
  EXPECT_TRUE(empty.held.empty());
  EXPECT_EQ(empty.nextNeeded, 3u);
  addClub(33, 3);  // 33, 39, 45
  auto held = pacer_.holdings(3);
  EXPECT_EQ(held.held, (std::vector<uint32_t>{33, 39, 45}));
  EXPECT_EQ(held.nextNeeded, 33u);
  addClub(30, 2);  // 30, 36
  advance(5'000'001);
  addClub(51, 1);
  pacer_.prune();  // forgets through 45
  ASSERT_EQ(pacer_.forgottenThrough(), 45u);
  struct Case {
    int club;
    uint32_t next;
  };
  for (const Case& c :
       {Case{0, 48}, Case{1, 49}, Case{2, 50}, Case{3, 51}, Case{4, 46}, Case{5, 47}})
    EXPECT_EQ(pacer_.holdings(c.club).nextNeeded, c.next) << c.club;
  EXPECT_EQ(pacer_.holdings(3).held, (std::vector<uint32_t>{51}));
  EXPECT_TRUE(pacer_.holdings(9).held.empty());
}

TEST_F(PacerTest, NewSessionKeepsConnectionsAndRestartsThem) {
  pacer_.setSession(kCurrentTag);
  connect(1, 32);
  addClub(32, 2);
  ASSERT_EQ(pacer_.queued(), 2u);
  pacer_.setSession(kNew);
  EXPECT_EQ(pacer_.connectionCount(), 1u);
  EXPECT_EQ(pacer_.queued(), 0u);
  EXPECT_EQ(pacer_.nextNeededOf(2, 1), 2u);
  EXPECT_TRUE(pacer_.history(2).empty());
  EXPECT_EQ(pacer_.rate(), 0);
  // An Ack of the old session while nothing of the new one is held: back to
  // the club index; every new payload of the club is then queued.
  for (int i = 0; i < 6; ++i) pacer_.staleConnections(0, 0);  // AckRequests 1 to 6
  pacer_.acknowledge(kCurrentTag, 2, 1, {38}, 44, 5);
  EXPECT_EQ(pacer_.nextNeededOf(2, 1), 2u);
  addClub(8, 2, 60, kNew);  // 8, 14
  EXPECT_EQ(pacer_.queueOf(2, 1), (std::vector<uint32_t>{8, 14}));
  // Once the club holds payloads of the new session: the live edge.
  pacer_.acknowledge(kCurrentTag, 2, 1, {}, 44, 6);
  EXPECT_EQ(pacer_.nextNeededOf(2, 1), 20u);
  EXPECT_TRUE(pacer_.queueOf(2, 1).empty());
  EXPECT_EQ(pacer_.queued(), 0u);
}

TEST_F(PacerTest, DownloaderOnANewerSessionIsServedNothing) {
  pacer_.setSession(kCurrentTag);
  addClub(30, 3);
  connect(1, 30, {}, true, kNew);
  EXPECT_EQ(pacer_.nextNeededOf(0, 1), Pacer::kNothingNeeded);
  EXPECT_TRUE(pacer_.queueOf(0, 1).empty());
  addClub(48, 1);
  EXPECT_TRUE(pacer_.queueOf(0, 1).empty());
  // Until it acknowledges with our tag: then new payloads are queued.
  ASSERT_EQ(pacer_.staleConnections(0, 0).size(), 1u);  // an AckRequest: counter 1
  pacer_.acknowledge(kCurrentTag, 0, 1, {}, 54, 1);
  addClub(54, 1);
  EXPECT_EQ(pacer_.queueOf(0, 1), (std::vector<uint32_t>{54}));
  // A downloader on an older session starts at the live edge.
  connect(2, 30, {36, 42}, true, kOld);
  EXPECT_EQ(pacer_.nextNeededOf(0, 2), 60u);
  EXPECT_TRUE(pacer_.queueOf(0, 2).empty());
}

TEST_F(PacerTest, StaleConnectionsAreThoseQuietForEitherTimeout) {
  connect(1, 30);
  connect(2, 31);
  advance(50'000);
  EXPECT_TRUE(pacer_.staleConnections(600'000, 100'000).empty());
  advance(50'000);
  // Acknowledged recently but without a send for 100 ms: stale.
  auto stale = pacer_.staleConnections(600'000, 100'000);
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].club, 0);
  EXPECT_EQ(stale[0].connectionId, 1u);
  EXPECT_EQ(stale[0].sendCounter, 1u);
  EXPECT_EQ(stale[0].endpoint.port(), 1);
  EXPECT_EQ(stale[1].club, 1);
  // Each result counts as activity.
  EXPECT_TRUE(pacer_.staleConnections(600'000, 100'000).empty());
  // Active but without an Ack for 600 ms: stale.
  advance(500'000);
  pacer_.acknowledge(kCurrentTag, 1, 2, {}, 31, 0);
  stale = pacer_.staleConnections(600'000, 10'000'000);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].connectionId, 1u);
  EXPECT_EQ(stale[0].sendCounter, 2u);
}

TEST_F(PacerTest, MemoryEstimateCountsHistoryAndConnections) {
  uint64_t empty = pacer_.estimatedMemoryUsage();
  EXPECT_EQ(empty, 824u);
  addClub(30, 2);
  connect(1, 30);
  uint64_t used = pacer_.estimatedMemoryUsage();
  EXPECT_GE(used, 824u + 168 + 4 * 2 + 2 * (48 + ChunkOf(30).size()) + 4 * 2 + 8);
  pacer_.removeConnection(0, 1);
  EXPECT_LT(pacer_.estimatedMemoryUsage(), used);
}

}  // namespace
}  // namespace p2p
