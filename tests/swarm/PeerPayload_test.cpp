#include "p2p/Peer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/RecordingLogger.h"
#include "swarm/support/PeerWireFixture.h"

namespace p2p::peer_test {
namespace {

class PeerPayloadTest : public PeerWireTest {
 protected:
  // One flush of one small message; returns its single chunk and sequence.
  std::pair<std::string, uint32_t> nextChunk(const std::string& message) {
    uint32_t sequence = nextSequence;
    auto chunks = produceChunks({message});
    EXPECT_EQ(chunks.size(), 1u);
    return {chunks[0], sequence};
  }
  // An in-club download of club 1 offered by `from` whose clock reads
  // `clockAhead` microseconds ahead of ours; returns the connection id.
  uint32_t offeredDownload(const Endpoint& from, int64_t clockAhead) {
    RequestReceiving m;
    m.club = 1;
    m.peerId = from;
    m.sendTime = uint32_t(now() + clockAhead);
    m.challengeResponse = proofFor(from);
    receive(from, m);
    return sentAs<Receiving>(kReceiving).back().connectionId;
  }
  // Club-1 chunks only: flushes until one lands on a club-1 sequence.
  std::string nextClubOneChunk() {
    for (;;) {
      auto [chunk, sequence] = nextChunk("m" + std::to_string(sequence_++));
      if (sequence % 6 == 1) return chunk;
    }
  }
  int sequence_ = 0;
  const Endpoint uploader = V4("203.0.113.20", 6100);
};

TEST_F(PeerPayloadTest, PayloadsAreVerifiedStoredAndDeliveredInOrder) {
  joinViewer(1);
  std::vector<std::string> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back(nextChunk("message " + std::to_string(i)).first);
  // Out of order, with a duplicate and a forged copy.
  std::string forged = chunks[3];
  forged.back() ^= 1;
  for (int i : {1, 0, 3, 2, 2, 5, 4, 7, 6}) receivePayload(uploader, 9, 1, chunks[i], 0);
  receivePayload(uploader, 9, 1, forged, 0);
  scheduler->runDue();
  auto messages = delegate->messages();
  ASSERT_EQ(messages.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(messages[i], "message " + std::to_string(i));
  EXPECT_EQ(delegate->count("sessionStarted"), 1u);
  EXPECT_EQ(peer->sessionStartCount(), 1u);
  EXPECT_GT(peer->downloadedBytes(), 0u);
  // Payloads on an unknown connection are answered with NotReceiving, and
  // still stored.
  EXPECT_FALSE(sender->ofType(kNotReceiving).empty());
}

// A copy of a chunk already held or delivered is dropped before it is
// verified (a copy with altered data counts as one too: it is never checked);
// a new chunk is verified, so a forged one is not delivered.
TEST_F(PeerPayloadTest, CopiesOfHeldOrDeliveredChunksAreDroppedUnverified) {
  joinViewer(1);
  std::vector<std::string> chunks;
  for (int i = 0; i < 6; ++i) chunks.push_back(nextChunk("message " + std::to_string(i)).first);
  // 0-2 delivered, 4 held behind the missing 3.
  for (int i : {0, 1, 2, 4}) receivePayload(uploader, 9, 1, chunks[i], 0);
  scheduler->runDue();
  ASSERT_EQ(delegate->messages().size(), 3u);
  EXPECT_EQ(peer->duplicatePayloadCount(), 0u);
  std::string alteredCopy = chunks[1];
  alteredCopy.back() ^= 1;
  std::string forgedNew = chunks[3];
  forgedNew.back() ^= 1;
  struct Case {
    const std::string* chunk;
    bool duplicate;
  } cases[] = {{&chunks[0], true},  {&chunks[2], true},  {&chunks[4], true}, {&alteredCopy, true},
               {&forgedNew, false}, {&chunks[3], false}, {&chunks[3], true}};
  uint64_t duplicates = 0, payloads = peer->payloadCount();
  for (const Case& c : cases) {
    receivePayload(uploader, 9, 1, *c.chunk, 0);
    duplicates += c.duplicate ? 1 : 0;
    EXPECT_EQ(peer->duplicatePayloadCount(), duplicates);
    EXPECT_EQ(peer->payloadCount(), ++payloads);
  }
  scheduler->runDue();
  auto messages = delegate->messages();
  ASSERT_EQ(messages.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(messages[i], "message " + std::to_string(i));
}

TEST_F(PeerPayloadTest, NewerSessionStartsAgainAndAnOlderOneIsAnsweredWithGetHip) {
  joinViewer(1);
  for (const char* m : {"old 0", "old 1"}) receivePayload(uploader, 9, 1, nextChunk(m).first, 0);
  scheduler->runDue();
  ASSERT_EQ(delegate->count("sessionStarted"), 1u);
  ASSERT_EQ(delegate->messages(), (std::vector<std::string>{"old 0", "old 1"}));

  SessionTag newer = streamTag;
  newer[5] += 1;
  Packetizer next(key, newer, streamTime);
  uint32_t sequence = Packetizer::kFirstSequence;
  for (const char* m : {"new 0", "new 1"}) {
    next.send(reinterpret_cast<const uint8_t*>(m), 5);
    auto chunks = next.flush(sequence, streamTime += Packetizer::kFlushInterval);
    ASSERT_EQ(chunks.size(), 1u);
    ++sequence;
    receivePayload(uploader, 9, 2, chunks[0], 0);
  }
  scheduler->runDue();
  EXPECT_EQ(delegate->count("sessionStarted"), 2u);
  EXPECT_EQ(peer->sessionStartCount(), 2u);
  EXPECT_EQ(delegate->messages(), (std::vector<std::string>{"old 0", "old 1", "new 0", "new 1"}));

  // A chunk of the old session is not stored, and its sender learns of the
  // new session through the signed record.
  sender->clear();
  const Endpoint behind = V4("203.0.113.77", 6400);
  receivePayload(behind, 9, 3, nextChunk("old 2").first, 0);
  auto hips = sentTo(behind, kGetHip);
  ASSERT_EQ(hips.size(), 1u);
  ASSERT_GT(hips[0].bytes.size(), 1u);
  crypto::BatchVerifier verifier(key.publicKeyData());
  SessionTag tag{};
  EXPECT_NE(verifier.verify(hips[0].bytes.data() + 1, hips[0].bytes.size() - 1, true, &tag),
            nullptr);
  EXPECT_EQ(tag, newer);
  scheduler->runDue();
  EXPECT_EQ(delegate->messages().size(), 4u);
}

TEST_F(PeerPayloadTest, PayloadAfterLeavingIsAnsweredWithNotReceivingOnly) {
  joinViewer(1);
  peer->leaveSwarm();
  sender->clear();
  receivePayload(uploader, 9, 1, nextChunk("x").first, 0);
  scheduler->runDue();
  EXPECT_EQ(sender->ofType(kNotReceiving).size(), 1u);
  EXPECT_TRUE(delegate->messages().empty());
}

// A counter more than 20 ahead of the highest seen means the uploader's
// datagrams are being lost by the dozen, or that someone else sent one in its
// name: the connection ends only when a later counter, at most 20 past the
// jump, confirms it. The chunks are stored all the same.
TEST_F(PeerPayloadTest, CounterWindowAcceptsTwentyAheadAndDropsAConnectionOnAConfirmedJump) {
  joinViewer(1);
  const uint32_t id = offeredDownload(uploader, 0);
  sender->clear();
  struct Step {
    uint32_t counter;
    bool ended;  // NotReceiving sent and the download gone
  };
  const Step steps[] = {
      {20, false},   // max received 0 + 20
      {41, false},   // 20 + 21: a jump, not yet confirmed
      {21, false},   // back inside the window: the jump is forgotten
      {62, false},   // 21 + 41
      {100, false},  // another jump, but not within 20 of the last one
      {120, true},   // 100 + 20 confirms it
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("counter " + std::to_string(step.counter));
    const uint64_t before = peer->downloadedBytes();
    receivePayload(uploader, id, step.counter, nextClubOneChunk(), uint32_t(now()));
    EXPECT_GT(peer->downloadedBytes(), before);
    EXPECT_EQ(sender->ofType(kNotReceiving).size(), step.ended ? 1u : 0u);
    EXPECT_EQ(peer->connectedPeerCount(), step.ended ? 0u : 1u);
  }
  receivePayload(uploader, id, 121, nextClubOneChunk(), uint32_t(now()));
  EXPECT_EQ(sender->ofType(kNotReceiving).size(), 2u);
}

// Anyone can send a copy of a Payload in the uploader's name with other
// connection fields. A copy whose counter the connection has passed, or one
// beyond the counter window, is not judged for timing: it neither moves the
// connection's minimum delay nor counts as late, so the uploader's own
// timely Payloads go on being timely.
TEST_F(PeerPayloadTest, CopiesWithOtherConnectionFieldsDoNotMoveTheConnectionsTiming) {
  struct Case {
    const char* name;
    uint32_t counter;
    int64_t sendTimeOffset;  // added to now
  };
  const std::vector<Case> cases = {
      {"an earlier counter with a clock 5 s ahead", 3, 5'000'000},
      {"a counter beyond the window, 5 s late", 1000, -5'000'000},
      {"an earlier counter, 5 s late", 3, -5'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reseed(kSeed);
    sender->clear();
    joinViewer(1);
    const uint32_t id = offeredDownload(uploader, 0);
    std::vector<std::string> sent;
    uint32_t counter = 0;
    auto timely = [&] {
      sent.push_back(nextClubOneChunk());
      receivePayload(uploader, id, ++counter, sent.back(), uint32_t(now()));
      advance(50'000);
    };
    for (int i = 0; i < 5; ++i) timely();
    receivePayload(uploader, id, c.counter, sent[2], uint32_t(now() + c.sendTimeOffset));
    for (int i = 0; i < 30; ++i) timely();
    EXPECT_TRUE(sender->ofType(kNotReceiving).empty());
    EXPECT_EQ(peer->connectedPeerCount(), 1u);
  }
}

// A download is for chunks: an uploader that sends no Payload for as long as
// a silent connection is allowed before its first chunk (1.2 s) loses the
// download, however many AckRequests it sends meanwhile.
TEST_F(PeerPayloadTest, ADownloadWhoseUploaderSendsNoPayloadsEndsWhateverElseItSends) {
  struct Case {
    const char* name;
    int payloadsFirst;     // Payloads, one every 100 ms, before the AckRequests
    bool payloadsGoOn;     // a Payload with every AckRequest
    int64_t stillThereAt;  // after the last Payload (or the start)
    int64_t goneBy;
  };
  const std::vector<Case> cases = {
      {"AckRequests only", 0, false, 1'100'000, 1'400'000},
      {"AckRequests after some Payloads", 5, false, 1'100'000, 1'400'000},
      {"Payloads and AckRequests", 5, true, 3'000'000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reseed(kSeed);
    sender->clear();
    joinViewer(1);
    const uint32_t id = offeredDownload(uploader, 0);
    uint32_t counter = 0;
    for (int i = 0; i < c.payloadsFirst; ++i) {
      receivePayload(uploader, id, ++counter, nextClubOneChunk(), uint32_t(now()));
      advance(100'000);
    }
    const int64_t start = now() - (c.payloadsFirst > 0 ? 100'000 : 0);
    auto step = [&] {
      AckRequest request;
      request.club = 1;
      request.connectionId = id;
      request.sequenceNumber = ++counter;
      receive(uploader, request);
      if (c.payloadsGoOn)
        receivePayload(uploader, id, ++counter, nextClubOneChunk(), uint32_t(now()));
      advance(100'000);
    };
    while (now() - start < c.stillThereAt) step();
    EXPECT_EQ(peer->connectedPeerCount(), 1u);
    EXPECT_TRUE(sentTo(uploader, kNotReceiving).empty());
    if (c.goneBy < 0) continue;
    while (now() - start < c.goneBy) step();
    EXPECT_EQ(peer->connectedPeerCount(), 0u);
    EXPECT_FALSE(sentTo(uploader, kNotReceiving).empty());
  }
}

TEST_F(PeerPayloadTest, DelayUpToTheAllowanceAboveTheMinimumIsTimelyWhateverTheClockOffset) {
  varno::test::ScopedRecordingLogger log(basis::log::kWarning);
  // Clock offsets that put the uploader's 32-bit clock anywhere relative to
  // ours, wrap-arounds included.
  for (int64_t ahead :
       {int64_t(0), INT64_C(-2147483648), int64_t(3'000'000'000), int64_t(-5'000'000'000)}) {
    SCOPED_TRACE(ahead);
    const Endpoint from = V4("203.0.113.21", uint16_t(6000 + (ahead & 0xFF)));
    joinViewer(1);
    const uint32_t id = offeredDownload(from, ahead - 20'000);  // 20 ms one way
    sender->clear();
    for (uint32_t n = 1; n <= 10; ++n) {
      advance(50'000);
      // Sent 420 ms ago: 400 ms above the smallest delay seen.
      receivePayload(from, id, n, nextClubOneChunk(), uint32_t(now() + ahead - 420'000));
    }
    EXPECT_TRUE(sentTo(from, kNotReceiving).empty());
    reseed(kSeed);
  }
  EXPECT_FALSE(log->contains("greater than now"));
  EXPECT_FALSE(log->contains("moved ahead"));
}

// An uploader whose clock jumps ahead by more than a second is reported, the
// first time at once, and then at most once per 10 s.
TEST_F(PeerPayloadTest, ClockJumpingAheadIsWarnedAtOnceThenAtMostOnceInTenSeconds) {
  varno::test::ScopedRecordingLogger log(basis::log::kWarning);
  joinViewer(1);
  const uint32_t id = offeredDownload(uploader, 0);
  int64_t ahead = 0;
  uint32_t n = 0;
  auto receiveWithJump = [&](int64_t jump) {
    ahead += jump;
    advance(50'000);
    receivePayload(uploader, id, ++n, nextClubOneChunk(), uint32_t(now() + ahead - 20'000));
  };
  receiveWithJump(0);
  receiveWithJump(0);
  EXPECT_EQ(log->count("moved ahead"), 0u);
  receiveWithJump(1'500'000);
  EXPECT_EQ(log->count("moved ahead"), 1u);
  receiveWithJump(1'500'000);  // 50 ms later: not again
  EXPECT_EQ(log->count("moved ahead"), 1u);
  for (int i = 0; i < 200; ++i) receiveWithJump(0);  // 10 s of steady chunks
  receiveWithJump(1'500'000);
  EXPECT_EQ(log->count("moved ahead"), 2u);
}

TEST_F(PeerPayloadTest, LateChunksWithoutATimelyOneEndTheConnectionWithinTheGracePeriod) {
  joinViewer(1);
  const uint32_t id = offeredDownload(uploader, 0);
  sender->clear();
  // One microsecond beyond the 400 ms allowance, every 100 ms for 1.2 s:
  // either dropped at once, or after the 900,000 us grace period.
  for (uint32_t n = 1; n <= 12 && sentTo(uploader, kNotReceiving).empty(); ++n) {
    advance(100'000);
    receivePayload(uploader, id, n, nextClubOneChunk(), uint32_t(now() - 400'001));
  }
  auto ends = sentTo(uploader, kNotReceiving);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(DecodeAs<NotReceiving>(ends[0]).connectionId, id);
}

// A late chunk starts a grace period with probability 0.2: the Peers of a few
// seeds are tried until one starts it.
TEST_F(PeerPayloadTest, GraceOfExactlyNineHundredMillisecondsKeepsTheConnectionAndOneMoreEndsIt) {
  bool tried = false;
  for (uint32_t s = 1; s < 200 && !tried; ++s) {
    reseed(s);
    joinViewer(1);
    const uint32_t id = offeredDownload(uploader, 0);
    sender->clear();
    const int64_t t0 = now();
    receivePayload(uploader, id, 1, nextClubOneChunk(), uint32_t(now() - 400'001));
    if (!sentTo(uploader, kNotReceiving).empty()) continue;  // dropped at once: no grace
    tried = true;
    for (int64_t at : {400'000, 800'000, 900'000}) {
      advance(t0 + at - now());
      receivePayload(uploader, id, uint32_t(at / 100'000), nextClubOneChunk(),
                     uint32_t(now() - 400'001));
    }
    EXPECT_TRUE(sentTo(uploader, kNotReceiving).empty());
    advance(1);
    receivePayload(uploader, id, 10, nextClubOneChunk(), uint32_t(now() - 400'001));
    EXPECT_EQ(sentTo(uploader, kNotReceiving).size(), 1u);
  }
  EXPECT_TRUE(tried);
}

TEST_F(PeerPayloadTest, TimelyChunkInTheGracePeriodForgivesTheConnection) {
  bool tried = false;
  for (uint32_t s = 1; s < 200 && !tried; ++s) {
    reseed(s);
    joinViewer(1);
    const uint32_t id = offeredDownload(uploader, 0);
    sender->clear();
    const int64_t t0 = now();
    receivePayload(uploader, id, 1, nextClubOneChunk(), uint32_t(now() - 400'001));
    if (!sentTo(uploader, kNotReceiving).empty()) continue;
    tried = true;
    advance(300'000);
    receivePayload(uploader, id, 2, nextClubOneChunk(), uint32_t(now() - 10'000));  // timely
    for (int64_t at : {600'000, 900'001, 1'200'000, 1'500'000}) {
      advance(t0 + at - now());
      receivePayload(uploader, id, uint32_t(at / 100'000), nextClubOneChunk(),
                     uint32_t(now() - 400'001));
    }
    EXPECT_TRUE(sentTo(uploader, kNotReceiving).empty());
  }
  EXPECT_TRUE(tried);
}

TEST_F(PeerPayloadTest, StallAfterPlaybackRestartsThroughDesperateModeAndSkips) {
  joinViewer(1);
  for (const char* m : {"a", "b"}) receivePayload(uploader, 9, 1, nextChunk(m).first, 0);  // 30, 31
  nextChunk("lost");  // 32, never arrives
  for (const char* m : {"c", "d", "e"}) receivePayload(uploader, 9, 1, nextChunk(m).first, 0);
  scheduler->runDue();
  ASSERT_EQ(delegate->messages(), (std::vector<std::string>{"a", "b"}));
  advance(1'900'000);
  EXPECT_EQ(delegate->messages().size(), 2u);
  advance(300'000);  // over 2 s since the last delivery: the sweep acts
  // The start after the gap is the chunk after a flush's last chunk.
  EXPECT_EQ(delegate->messages(), (std::vector<std::string>{"a", "b", "d", "e"}));
  EXPECT_EQ(peer->skipCount(), 1u);
  EXPECT_EQ(delegate->count("dataSkipped"), 1u);
}

TEST_F(PeerPayloadTest, SkipAcksEveryActiveOutOfClubSlotPastInactiveOnes) {
  joinViewer(1);
  // An out-of-club download of club 4; clubs 0, 2, 3 and 5 have none.
  Pong pong;
  pong.club = 4;
  pong.peerId = uploader;
  pong.sendTime = uint32_t(now());
  receivePong(uploader, pong);
  advance(800'000);
  auto receivings = sentAs<Receiving>(kReceiving);
  ASSERT_EQ(receivings.size(), 1u);
  const uint32_t id = receivings[0].connectionId;

  // The uploader keeps the download alive with AckRequests and with copies
  // of the club-4 chunk the Peer holds (a download whose uploader sends no
  // Payloads at all ends).
  uint32_t counter = 0;
  std::string held;
  auto keepAlive = [&] {
    AckRequest request;
    request.club = 4;
    request.connectionId = id;
    request.sequenceNumber = ++counter;
    receive(uploader, request);
    receivePayload(uploader, id, ++counter, held, uint32_t(now()));
  };
  const Endpoint other = V4("203.0.113.30", 6200);
  for (int i = 0; i < 3; ++i)
    receivePayload(other, 5, 1, nextChunk("m" + std::to_string(i)).first, 0);
  nextChunk("lost");  // 33: the chunk of club 4 after it is dropped by the skip
  for (int i = 4; i < 7; ++i) {
    auto [chunk, sequence] = nextChunk("m" + std::to_string(i));
    if (sequence % 6 == 4) held = chunk;
    receivePayload(other, 5, 1, chunk, 0);
  }
  ASSERT_FALSE(held.empty());
  scheduler->runDue();
  ASSERT_EQ(delegate->messages().size(), 3u);
  sender->clear();
  for (int i = 0; i < 12; ++i) {
    keepAlive();
    advance(200'000);
  }
  EXPECT_EQ(delegate->messages().size(), 5u);  // m5 and m6 after the skip
  // Every AckRequest is answered (which keeps the periodic Acks from falling
  // due), and the skip adds one Ack to the uploader of the skipped club 4,
  // although clubs 0 and 2 before it have no out-of-club download.
  auto acks = sentTo(uploader, kAck);
  ASSERT_EQ(acks.size(), 13u);
  size_t unasked = 0;
  for (const auto& d : acks) unasked += (d.time - kStart) % 200'000 != 0;
  EXPECT_EQ(unasked, 1u);
}

TEST_F(PeerPayloadTest, PeriodicAcksGoToEveryDownloadEveryThreeHundredMilliseconds) {
  joinViewer(1);
  const uint32_t id = offeredDownload(uploader, 0);
  sender->clear();
  receivePayload(uploader, id, 1, nextClubOneChunk(), uint32_t(now()));
  advance(300'001);
  auto acks = sentAs<Ack>(kAck);
  ASSERT_GE(acks.size(), 1u);
  EXPECT_EQ(acks.back().connectionId, id);
  EXPECT_EQ(acks.back().maxReceived, 1u);
  EXPECT_EQ(acks.back().receivedSet.base % 6, 1u);
}

// An Ack that overtakes the Receiving which asks for the upload is refused
// as unknown (reason 7) and would end the download: the periodic Acks wait
// for the download's first chunk.
TEST_F(PeerPayloadTest, PeriodicAcksWaitForTheDownloadsFirstChunk) {
  joinViewer(1);
  Pong pong;
  pong.club = 4;
  pong.peerId = uploader;
  pong.sendTime = uint32_t(now());
  receivePong(uploader, pong);
  advance(800'000);
  const auto receivings = sentAs<Receiving>(kReceiving);
  ASSERT_EQ(receivings.size(), 1u);
  const uint32_t id = receivings[0].connectionId;
  advance(1'000'000);
  EXPECT_TRUE(sentTo(uploader, kAck).empty());
  EXPECT_EQ(sentTo(uploader, kReceiving).size(), 3u);  // repeated every 500 ms instead
  // Its first chunk (club 4: the fifth of a flush) makes it receiving.
  std::string chunk;
  for (int i = 0; i < 5; ++i) chunk = nextChunk("m" + std::to_string(i)).first;
  receivePayload(uploader, id, 1, chunk, uint32_t(now()));
  advance(300'001);
  auto acks = sentTo(uploader, kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(DecodeAs<Ack>(acks[0]).connectionId, id);
  EXPECT_EQ(peer->connectedPeerCount(), 1u);
}

TEST_F(PeerPayloadTest, AckOnTheUploaderAfterLeavingGetsReasonTwo) {
  joinViewer(1);
  peer->leaveSwarm();
  sender->clear();
  Ack ack;
  ack.connectionId = 12;
  ack.receivedSet.base = 4;
  receive(uploader, ack);
  auto refusals = sentAs<NotUploading>(kNotUploading);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, 2);
  EXPECT_EQ(refusals[0].club, 4);
}

TEST_F(PeerPayloadTest, MemberRelaysChunksOfItsClubToItsDownloaders) {
  joinViewer(1);
  const Endpoint downloader = V4("203.0.113.40", 6300);
  receive(downloader, receiving(downloader, 77, 1, true));
  sender->clear();
  for (int i = 0; i < 12; ++i)
    receivePayload(uploader, 9, 1, nextChunk("r" + std::to_string(i)).first, 0);
  // The budget follows the stream's rate (four chunks a second here).
  advance(3'000'000);
  auto payloads = sentTo(downloader, kPayload);
  EXPECT_FALSE(payloads.empty());
  for (const auto& d : payloads) EXPECT_EQ(DecodeAs<Payload>(d).connectionId, 77u);
}

// Every event the Peer reports next to the stream's data reaches the
// delegate where the Peer met it among the messages, whatever ran on the
// scheduler in between: a receiver must act on a skip before it gets the
// data behind the hole (frames whose key frame was lost must not be decoded
// as if nothing was), and on a new session before the new session's data.
class PeerDeliveryOrderTest;
struct DeliveryOrderCase {
  const char* name;
  // Plays the case on the fixture; the delegate's calls follow.
  void (*play)(PeerDeliveryOrderTest& t);
  std::vector<std::string> expected;
};

class PeerDeliveryOrderTest : public PeerPayloadTest,
                              public ::testing::WithParamInterface<DeliveryOrderCase> {
 public:
  void payload(const std::string& message) {
    receivePayload(uploader, 9, 1, nextChunk(message).first, 0);
  }
  void lose(const std::string& message) { nextChunk(message); }
  // The first chunks of a newer session of the same stream (its source
  // started again).
  void newSession(const std::vector<std::string>& messages) {
    SessionTag newer = streamTag;
    newer[5] += 1;
    Packetizer next(key, newer, streamTime);
    uint32_t sequence = Packetizer::kFirstSequence;
    for (const auto& m : messages) {
      next.send(reinterpret_cast<const uint8_t*>(m.data()), m.size());
      auto chunks = next.flush(sequence, streamTime += Packetizer::kFlushInterval);
      ASSERT_EQ(chunks.size(), 1u);
      ++sequence;
      receivePayload(uploader, 9, 2, chunks[0], 0);
    }
  }
  void chatServer(const Endpoint& endpoint) {
    ChatServerResponse m;
    m.peerToken = ExpectedToken();
    m.hasChatServer = true;
    m.chatServer = endpoint;
    receive(tracker, m);
  }
  void foad() {
    FOAD m;
    m.peerToken = ExpectedToken();
    receive(tracker, m);
  }
  using PeerWireTest::advance;
};

TEST_P(PeerDeliveryOrderTest, EventsReachTheDelegateWhereThePeerMetThemAmongTheMessages) {
  joinViewer(1);
  GetParam().play(*this);
  scheduler->runDue();
  EXPECT_EQ(delegate->trace(), GetParam().expected);
}

// Each case lets the Peer meet everything before the scheduler runs the
// delegate calls, except where the case advances the clock itself (the skip
// waits for the sweep).
const DeliveryOrderCase kDeliveryOrderCases[] = {
    // Chunk 32 never arrives; 2 s later the sweep skips to the start after
    // the hole (the chunk after a flush's last one: "c" goes with the hole).
    {"a skip",
     [](PeerDeliveryOrderTest& t) {
       t.payload("a");
       t.payload("b");
       t.lose("lost");
       for (const char* m : {"c", "d", "e"}) t.payload(m);
       t.advance(2'200'000);
     },
     {"sessionStarted", "a", "b", "dataSkipped", "d", "e"}},
    {"a new session",
     [](PeerDeliveryOrderTest& t) {
       t.payload("old 0");
       t.payload("old 1");
       t.newSession({"new 0", "new 1"});
     },
     {"sessionStarted", "old 0", "old 1", "sessionStarted", "new 0", "new 1"}},
    // (The session's first chunk waits for the next one: "a" goes with "b".)
    {"the chat server",
     [](PeerDeliveryOrderTest& t) {
       t.payload("a");
       t.payload("b");
       t.chatServer(V4("203.0.113.5", 31600));
       t.payload("c");
     },
     {"sessionStarted", "a", "b", "chatServerReceived", "c"}},
    {"the swarm's abort",
     [](PeerDeliveryOrderTest& t) {
       t.payload("a");
       t.payload("b");
       t.foad();
       t.payload("c");  // after leaving: answered, not stored
     },
     {"sessionStarted", "a", "b", "swarmAborted"}},
};

INSTANTIATE_TEST_SUITE_P(Events, PeerDeliveryOrderTest, ::testing::ValuesIn(kDeliveryOrderCases),
                         [](const ::testing::TestParamInfo<DeliveryOrderCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace p2p::peer_test
