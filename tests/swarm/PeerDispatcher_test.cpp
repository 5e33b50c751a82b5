#include "p2p/PeerDispatcher.h"

#include <gtest/gtest.h>

#include <memory>

#include "WireTestSupport.h"
#include "p2p/SwarmHealth.h"
#include "support/RecordingLogger.h"

namespace p2p {
namespace {

using test::Hex;
using test::RecordingHandler;
using test::RecordingSender;
using test::ToHex;
using test::V4;
using test::V6;

const Endpoint kTracker = V4("203.0.113.1", 3000);
const Endpoint kPeerA = V4("198.51.100.1", 1001);
const Endpoint kPeerB = V6("2001:db8::2", 1002);
const Endpoint kPeerC = V4("198.51.100.3", 1003);

const std::vector<uint8_t> kPingBytes = Hex("08 00000011 02");
const std::vector<uint8_t> kPayloadBytes = Hex("04 00000001 00000002 00000003 ab");
const std::vector<uint8_t> kShortJoinResponseBytes = Hex("03");
const std::vector<uint8_t> kCookieBytes = Hex("35" + std::string(64, '1'));
const std::vector<uint8_t> kFOADBytes = Hex("06" + std::string(32, '2'));
const std::vector<uint8_t> kLeaveBytes = Hex("01 00000011");

class PeerDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSwarmHealthForTesting(); }
  void TearDown() override { ResetSwarmHealthForTesting(); }

  void receive(const Endpoint& from, const std::vector<uint8_t>& bytes) {
    dispatcher.decode(from, bytes.data(), bytes.size());
  }
  void endRestrictedMode() {
    receive(kTracker, kShortJoinResponseBytes);
    handler.calls.clear();
  }
  std::vector<uint8_t> typesCalled() const {
    std::vector<uint8_t> types;
    for (const auto& call : handler.calls) types.push_back(call.type);
    return types;
  }

  RecordingHandler handler;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  PeerDispatcher dispatcher{&handler, sender};
};

TEST_F(PeerDispatcherTest, ConstructionResetsTheSwarmStatus) {
  SetSwarmStatus(kSwarmStatusStreamerOffline);
  RecordingHandler other;
  PeerDispatcher second(&other, nullptr);
  EXPECT_EQ(PeerDispatcher::swarmStatus(), kSwarmStatusNormal);
}

TEST_F(PeerDispatcherTest, RestrictedModeHoldsPeerTrafficUntilTheJoinIsAnswered) {
  EXPECT_TRUE(dispatcher.isRestricted());
  receive(kPeerA, kPingBytes);
  receive(kPeerB, kPayloadBytes);
  receive(kPeerC, kPingBytes);
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_EQ(dispatcher.heldCount(), 3u);

  // Cookie and FOAD pass at once and do not end restricted mode.
  receive(kTracker, kCookieBytes);
  receive(kTracker, kFOADBytes);
  EXPECT_EQ(typesCalled(), (std::vector<uint8_t>{kCookie, kFOAD}));
  EXPECT_TRUE(dispatcher.isRestricted());

  // Even a JoinSwarmResponse too short to be accepted ends it, and the held
  // datagrams follow in arrival order, each with its own sender.
  handler.calls.clear();
  receive(kTracker, kShortJoinResponseBytes);
  EXPECT_FALSE(dispatcher.isRestricted());
  EXPECT_EQ(dispatcher.heldCount(), 0u);
  ASSERT_EQ(handler.calls.size(), 3u);
  EXPECT_EQ(handler.calls[0].type, kPing);
  EXPECT_EQ(handler.calls[0].from, kPeerA);
  EXPECT_EQ(handler.calls[1].type, kPayload);
  EXPECT_EQ(handler.calls[1].from, kPeerB);
  EXPECT_EQ(handler.calls[2].from, kPeerC);
  EXPECT_EQ(handler.payloadChunk, std::vector<uint8_t>{0xab});

  // Restricted mode is never entered again.
  receive(kPeerA, kPingBytes);
  EXPECT_EQ(handler.calls.size(), 4u);
}

TEST_F(PeerDispatcherTest, AcceptedJoinSwarmResponseIsHandledBeforeTheReplay) {
  receive(kPeerA, kPingBytes);
  const auto join =
      Hex("03" + std::string(32, '0') + "c0000201 1234 00000000 0000 0000 00 00 00 00 0000 0000");
  receive(kTracker, {join.begin(), join.begin() + 36});
  EXPECT_EQ(typesCalled(), (std::vector<uint8_t>{kJoinSwarmResponse, kPing}));
}

TEST_F(PeerDispatcherTest, LeaveSwarmIsHeldWhileRestrictedAndIgnoredAfterwards) {
  receive(kTracker, kLeaveBytes);
  EXPECT_EQ(dispatcher.heldCount(), 1u);
  EXPECT_TRUE(dispatcher.isRestricted());
  receive(kTracker, kShortJoinResponseBytes);
  EXPECT_TRUE(handler.calls.empty());
  receive(kTracker, kLeaveBytes);
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_FALSE(dispatcher.isRestricted());
}

TEST_F(PeerDispatcherTest, ReplayedJoinSwarmResponseFindsNothingMoreToReplay) {
  receive(kPeerA, kPingBytes);
  dispatcher.decode(kTracker, kCookieBytes.data(), kCookieBytes.size());
  receive(kTracker, kShortJoinResponseBytes);
  receive(kTracker, kShortJoinResponseBytes);
  EXPECT_EQ(handler.count(kPing), 1u);
}

// Anyone can send before the tracker answers: the held list has a ceiling.
TEST_F(PeerDispatcherTest, FloodBeforeTheJoinKeepsTheHeldListBounded) {
  for (int i = 0; i < 100000; ++i) receive(kPeerA, kPingBytes);
  EXPECT_EQ(dispatcher.heldCount(), PeerDispatcher::kMaxHeldDatagrams);
  EXPECT_LE(dispatcher.heldBytes(), PeerDispatcher::kMaxHeldBytes);

  PeerDispatcher big(&handler, sender);
  std::vector<uint8_t> large(60000, 0);
  large[0] = kPayload;
  for (int i = 0; i < 1000; ++i) big.decode(kPeerA, large.data(), large.size());
  EXPECT_EQ(big.heldCount(), PeerDispatcher::kMaxHeldBytes / large.size());
  EXPECT_LE(big.heldBytes(), PeerDispatcher::kMaxHeldBytes);

  receive(kTracker, kShortJoinResponseBytes);
  EXPECT_EQ(handler.count(kPing), PeerDispatcher::kMaxHeldDatagrams);
}

TEST_F(PeerDispatcherTest, ZeroLengthAndClosedDispatcherProduceNothing) {
  dispatcher.decode(kPeerA, kPingBytes.data(), 0);
  EXPECT_EQ(dispatcher.heldCount(), 0u);
  receive(kPeerA, kPingBytes);
  dispatcher.close();
  EXPECT_TRUE(dispatcher.isClosed());
  receive(kTracker, kCookieBytes);
  receive(kPeerA, kPingBytes);
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_FALSE(dispatcher.send(kPeerA, Ping{1}));
  EXPECT_FALSE(dispatcher.send(kPeerA, kPingBytes.data(), kPingBytes.size()));
  EXPECT_TRUE(sender->sent.empty());
}

// A handler that closes the dispatcher stops the replay; the held list is
// dropped and restricted mode stays as it was.
TEST_F(PeerDispatcherTest, ClosingFromAHandlerStopsTheReplay) {
  struct Closing : RecordingHandler {
    PeerDispatcher* dispatcher = nullptr;
    void onJoinSwarmResponse(const Endpoint& f, const JoinSwarmResponse& m) override {
      RecordingHandler::onJoinSwarmResponse(f, m);
      dispatcher->close();
    }
    void onPing(const Endpoint& f, const Ping& m) override {
      RecordingHandler::onPing(f, m);
      dispatcher->close();
    }
  };
  Closing closing;
  PeerDispatcher first(&closing, sender);
  closing.dispatcher = &first;
  first.decode(kPeerA, kPingBytes.data(), kPingBytes.size());
  first.decode(kPeerC, kPingBytes.data(), kPingBytes.size());
  first.decode(kTracker, kShortJoinResponseBytes.data(), kShortJoinResponseBytes.size());
  EXPECT_EQ(closing.count(kPing), 1u);  // the second ping is dropped

  Closing early;
  PeerDispatcher second(&early, sender);
  early.dispatcher = &second;
  second.decode(kPeerA, kPingBytes.data(), kPingBytes.size());
  const auto join = Hex("03" + std::string(70, '0'));
  second.decode(kTracker, join.data(), join.size());
  EXPECT_EQ(early.count(kJoinSwarmResponse), 1u);
  EXPECT_EQ(early.count(kPing), 0u);
  EXPECT_EQ(second.heldCount(), 0u);
  EXPECT_TRUE(second.isRestricted());
}

TEST_F(PeerDispatcherTest, FormFollowsTheSendersFamily) {
  endRestrictedMode();
  const auto pong4 = Hex("1b 00000011 01 01 c6336401 03e9 00000005" + std::string(32, 'a'));
  const auto pong6 = Hex("1b 00000011 01 00 20010db8000000000000000000000002 03ea 00000005" +
                         std::string(32, 'b'));
  receive(kPeerA, pong4);
  EXPECT_EQ(handler.pong.peerId, kPeerA);
  EXPECT_TRUE(handler.pong.isSource);
  receive(kPeerB, pong6);
  EXPECT_EQ(handler.pong.peerId, kPeerB);
  // A 33-byte Pong from an IPv6 sender is too short for the IPv6 form.
  receive(kPeerB, pong4);
  EXPECT_EQ(handler.count(kPong), 2u);
}

TEST_F(PeerDispatcherTest, TrackerBoundAndUnknownTypesAreIgnored) {
  endRestrictedMode();
  for (uint8_t type : {0, 1, 2, 9, 54, 56, 58, 255}) {
    std::vector<uint8_t> bytes(100, 0);
    bytes[0] = type;
    bytes[4] = 17;
    receive(kPeerA, bytes);
  }
  EXPECT_TRUE(handler.calls.empty());
}

TEST_F(PeerDispatcherTest, SendEncodesInTheDestinationsForm) {
  ASSERT_TRUE(dispatcher.send(kPeerA, Relay{2, kPeerC}));
  ASSERT_TRUE(dispatcher.send(kPeerB, Relay{2, V6("2001:db8::7", 7)}));
  // A specified IPv4 endpoint cannot go into an IPv6 message: nothing is sent.
  EXPECT_FALSE(dispatcher.send(kPeerB, Relay{2, kPeerC}));
  ASSERT_EQ(sender->sent.size(), 2u);
  EXPECT_EQ(sender->sent[0].to, kPeerA);
  EXPECT_EQ(ToHex(sender->sent[0].bytes), "2602c633640303eb");
  EXPECT_EQ(sender->sent[1].to, kPeerB);
  EXPECT_EQ(sender->sent[1].bytes.size(), 20u);
}

// Counts the batches it is handed; their datagrams are recorded one by one.
class BatchCountingSender : public RecordingSender {
 public:
  size_t sendBatch(const basis::net::OutgoingDatagram* datagrams, size_t count) override {
    batches.push_back(count);
    return RecordingSender::sendBatch(datagrams, count);
  }
  std::vector<size_t> batches;
};

TEST(PeerDispatcherBatch, QueuedMessagesGoAsOneBatchInOrderAndEncodedAsSendWould) {
  RecordingHandler handler;
  auto batched = std::make_shared<BatchCountingSender>();
  auto single = std::make_shared<RecordingSender>();
  PeerDispatcher dispatcher(&handler, batched);
  PeerDispatcher reference(&handler, single);
  const Ping ping{2};
  Payload payload;
  payload.sendTime = 1;
  payload.connectionId = 2;
  payload.sequenceNumber = 3;
  const uint8_t chunk[] = {0xab, 0xcd};
  payload.chunk = ByteView{chunk, sizeof chunk};
  for (const Endpoint& to : {kPeerA, kPeerB, kPeerC}) {
    EXPECT_TRUE(dispatcher.queue(to, ping));
    EXPECT_TRUE(dispatcher.queue(to, payload));
    EXPECT_TRUE(reference.send(to, ping));
    EXPECT_TRUE(reference.send(to, payload));
  }
  // One that cannot be written in its destination's form is not kept.
  EXPECT_FALSE(dispatcher.queue(kPeerB, Relay{2, kPeerC}));
  EXPECT_TRUE(batched->sent.empty());
  EXPECT_EQ(dispatcher.queuedCount(), 6u);
  EXPECT_EQ(dispatcher.flush(), 6u);
  EXPECT_EQ(batched->batches, std::vector<size_t>{6});
  ASSERT_EQ(batched->sent.size(), single->sent.size());
  for (size_t i = 0; i < single->sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batched->sent[i].to, single->sent[i].to);
    EXPECT_EQ(batched->sent[i].bytes, single->sent[i].bytes);
  }
  // Nothing kept: no batch at all.
  EXPECT_EQ(dispatcher.flush(), 0u);
  EXPECT_EQ(batched->batches.size(), 1u);
}

TEST(PeerDispatcherBatch, AFullBatchGoesByItselfAndAClosedDispatcherKeepsNothing) {
  RecordingHandler handler;
  auto sender = std::make_shared<BatchCountingSender>();
  PeerDispatcher dispatcher(&handler, sender);
  const Ping ping{1};
  for (size_t i = 0; i < PeerDispatcher::kMaxBatch + 3; ++i)
    EXPECT_TRUE(dispatcher.queue(kPeerA, ping));
  EXPECT_EQ(sender->batches, std::vector<size_t>{PeerDispatcher::kMaxBatch});
  EXPECT_EQ(dispatcher.queuedCount(), 3u);
  dispatcher.close();
  EXPECT_EQ(dispatcher.queuedCount(), 0u);
  EXPECT_FALSE(dispatcher.queue(kPeerA, ping));
  EXPECT_EQ(dispatcher.flush(), 0u);
  EXPECT_EQ(sender->sent.size(), PeerDispatcher::kMaxBatch);
}

// Messages go only to endpoints that can be one peer or the tracker; the
// local announcement alone goes to a multicast group.
TEST_F(PeerDispatcherTest, MessagesGoOnlyToEndpointsThatCanBeAPeer) {
  struct Case {
    Endpoint to;
    bool sent;
  };
  const Case cases[] = {
      {V4("198.51.100.1", 1001), true},      {V6("2001:db8::2", 1002), true},
      {V4("198.51.100.1", 0), false},        {V6("2001:db8::2", 0), false},
      {V4("0.0.0.0", 1001), false},          {V6("::", 1001), false},
      {V4("239.255.123.100", 61616), false}, {V6("ff02::1", 1001), false},
      {V4("255.255.255.255", 1001), false},
  };
  Ping ping;
  ping.club = 1;
  for (const Case& c : cases) {
    sender->sent.clear();
    EXPECT_EQ(PeerDispatcher::IsPeerEndpoint(c.to), c.sent) << c.to;
    EXPECT_EQ(dispatcher.send(c.to, ping), c.sent) << c.to;
    EXPECT_EQ(dispatcher.queue(c.to, ping), c.sent) << c.to;
    dispatcher.flush();
    EXPECT_EQ(sender->sent.size(), c.sent ? 2u : 0u) << c.to;
  }
}

TEST_F(PeerDispatcherTest, LocalAnnouncementGoesToTheMulticastEndpointOfItsFamily) {
  varno::test::ScopedRecordingLogger log(basis::log::kWarning);
  const LocalAnnouncement announcement{kPeerA, test::Sequence<Bytes32>(0)};
  EXPECT_FALSE(dispatcher.sendLocalAnnouncement(announcement));
  EXPECT_TRUE(log->contains("no multicast address provided", basis::log::kWarning));
  dispatcher.setLocalEndpoint(V4("192.0.2.200", 5000));  // not multicast
  EXPECT_FALSE(dispatcher.sendLocalAnnouncement(announcement));

  dispatcher.setLocalEndpoint(V4("239.255.0.1", 5000));
  dispatcher.setLocalEndpoint(V6("ff02::1234", 5001));
  ASSERT_TRUE(dispatcher.sendLocalAnnouncement(announcement));
  ASSERT_TRUE(dispatcher.sendLocalAnnouncement(LocalAnnouncement{kPeerB, {}}));
  ASSERT_EQ(sender->sent.size(), 2u);
  EXPECT_EQ(sender->sent[0].to, V4("239.255.0.1", 5000));
  EXPECT_EQ(sender->sent[0].bytes.size(), 43u);
  EXPECT_EQ(sender->sent[1].to, V6("ff02::1234", 5001));
  EXPECT_EQ(sender->sent[1].bytes.size(), 55u);
}

TEST_F(PeerDispatcherTest, MalformedReceivedSetStillReachesTheHandler) {
  endRestrictedMode();
  receive(kPeerA, Hex("30 00000009 0000000a 010203040506 00000007 ff"));
  ASSERT_EQ(handler.count(kAck), 1u);
  EXPECT_EQ(handler.ack.receivedSet, (ReceivedSet{7, {}}));
  receive(kPeerA, Hex("14 01 00000009 c6336401 03e9 010203040506" + std::string(64, '0') + "0000"));
  ASSERT_EQ(handler.count(kReceiving), 1u);
  EXPECT_EQ(handler.receiving.receivedSet, ReceivedSet{});
}

}  // namespace
}  // namespace p2p
