#include "p2p/Peer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "swarm/support/PeerWireFixture.h"

namespace p2p::peer_test {
namespace {

using PeerConnectionsTest = PeerWireTest;

Endpoint Downloader(int i) { return V4("203.0.113.10", uint16_t(5000 + i)); }

// A member's Pong for `club`, sent at `sendTime`, with a cookie of `cookieByte`.
Pong MemberPong(const Endpoint& member, uint8_t club, uint32_t sendTime, uint8_t cookieByte) {
  Pong pong;
  pong.club = club;
  pong.peerId = member;
  pong.sendTime = sendTime;
  pong.cookie.fill(cookieByte);
  return pong;
}

TEST_F(PeerConnectionsTest, SourceKeepsThreeInClubUploadsAndEvictsOneForAFourth) {
  joinSource();
  sender->clear();
  for (int i = 0; i < 3; ++i) receive(Downloader(i), receiving(Downloader(i), 100 + i, 2, true));
  EXPECT_TRUE(sender->ofType(kNotUploading).empty());
  receive(Downloader(3), receiving(Downloader(3), 103, 2, true));
  auto refusals = sentAs<NotUploading>(kNotUploading);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, 6);
  EXPECT_EQ(refusals[0].club, 2);
  EXPECT_GE(refusals[0].connectionId, 100u);
  EXPECT_LE(refusals[0].connectionId, 102u);  // never the new one
}

TEST_F(PeerConnectionsTest, SourceKeepsThirtyOutOfClubUploadsAndEvictsOneForAThirtyFirst) {
  joinSource();
  sender->clear();
  for (int i = 0; i < 30; ++i) receive(Downloader(i), receiving(Downloader(i), 200 + i, 8, false));
  // Three in-club uploads of the same club do not count against them.
  for (int i = 30; i < 33; ++i) receive(Downloader(i), receiving(Downloader(i), 200 + i, 8, true));
  EXPECT_TRUE(sender->ofType(kNotUploading).empty());
  receive(Downloader(40), receiving(Downloader(40), 240, 8, false));
  auto refusals = sentAs<NotUploading>(kNotUploading);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, 6);
  EXPECT_EQ(refusals[0].club, 2);
  EXPECT_LT(refusals[0].connectionId, 230u);  // an out-of-club one, not the new one
}

TEST_F(PeerConnectionsTest, ReceivingRefusalsFollowTheirOrderAndCodes) {
  joinViewer(1);
  struct Case {
    const char* what;
    uint32_t base;
    bool self;
    bool wrongSwarm;
    int reason;
  };
  const Case cases[] = {
      {"not a member club", 2, false, false, 3},
      {"not a member club before self", 2, true, true, 3},
      {"own peer id", 7, true, false, 10},
      {"own peer id before swarm", 7, true, true, 10},
      {"wrong swarm", 13, false, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sender->clear();
    const Endpoint from = Downloader(1);
    Receiving m = receiving(from, 55, c.base, true);
    if (c.self) m.peerId = self;
    if (c.wrongSwarm) m.swarmIdPrefix[15] ^= 1;
    receive(from, m);
    auto refusals = sentAs<NotUploading>(kNotUploading);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].reason, c.reason);
    EXPECT_EQ(refusals[0].connectionId, 55u);
  }
  // A proof made for another port gets no answer at all.
  sender->clear();
  Receiving m = receiving(Downloader(1), 56, 7, true);
  m.challengeResponse = proofFor(Downloader(2));
  receive(Downloader(1), m);
  EXPECT_TRUE(sender->sent().empty());
  // After leaving, a Receiving gets reason 2.
  peer->leaveSwarm();
  sender->clear();
  receive(Downloader(1), receiving(Downloader(1), 57, 7, true));
  auto refusals = sentAs<NotUploading>(kNotUploading);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, 2);
}

TEST_F(PeerConnectionsTest, ReconnectFromTheSamePeerReplacesTheOldUpload) {
  joinSource();
  receive(Downloader(1), receiving(Downloader(1), 300, 3, true));
  sender->clear();
  receive(Downloader(2), receiving(Downloader(1), 301, 3, true));  // same announced peer id
  // Receiving's proof is for the datagram's own source endpoint.
  EXPECT_TRUE(sender->ofType(kNotUploading).empty());
  Receiving again = receiving(Downloader(1), 301, 3, true);
  receive(Downloader(1), again);
  auto refusals = sentAs<NotUploading>(kNotUploading);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, 5);
  EXPECT_EQ(refusals[0].connectionId, 300u);
}

TEST_F(PeerConnectionsTest, UploadWithoutAckForFourSecondsEndsWithReasonNine) {
  joinSource();
  receive(Downloader(1), receiving(Downloader(1), 400, 3, true));
  const int64_t made = now();
  sender->clear();
  advance(4'000'000);
  EXPECT_TRUE(sender->ofType(kNotUploading).empty());
  advance(100'001);
  auto ends = sentAs<NotUploading>(kNotUploading);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, 9);
  EXPECT_GT(sender->ofType(kNotUploading)[0].time, made + 4'000'000);
  // An Ack on the removed connection is now refused with reason 7.
  sender->clear();
  Ack ack;
  ack.connectionId = 400;
  ack.receivedSet.base = 3;
  receive(Downloader(1), ack);
  auto refusals = sentAs<NotUploading>(kNotUploading);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].reason, 7);
}

TEST_F(PeerConnectionsTest, AcksKeepAnUploadAlive) {
  joinSource();
  receive(Downloader(1), receiving(Downloader(1), 401, 3, true));
  sender->clear();
  for (int i = 0; i < 4; ++i) {
    advance(3'000'000);
    Ack ack;
    ack.connectionId = 401;
    ack.receivedSet.base = 3;
    receive(Downloader(1), ack);
  }
  EXPECT_TRUE(sender->ofType(kNotUploading).empty());
}

RequestReceiving Offer(const PeerWireTest& t, const Endpoint& from, uint8_t club) {
  RequestReceiving m;
  m.club = club;
  m.peerId = from;
  m.sendTime = 0;
  m.challenge.fill(uint8_t(from.port()));
  (void)t;
  return m;
}

TEST_F(PeerConnectionsTest, OffersAreAnsweredAndAFifthEvictsOneOfFourDownloads) {
  joinViewer(1);
  sender->clear();
  for (int i = 0; i < 4; ++i) {
    RequestReceiving m = Offer(*this, Downloader(i), 1);
    m.challengeResponse = proofFor(Downloader(i));
    receive(Downloader(i), m);
  }
  auto answers = sentAs<Receiving>(kReceiving);
  ASSERT_EQ(answers.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    Bytes16 challenge{};
    challenge.fill(uint8_t(Downloader(i).port()));
    EXPECT_EQ(answers[i].challengeResponse, proofOfValue(challenge));
    EXPECT_TRUE(answers[i].inClub);
    EXPECT_EQ(answers[i].peerId, self);
    EXPECT_EQ(answers[i].receivedSet.base % 6, 1u);
  }
  EXPECT_TRUE(sender->ofType(kNotReceiving).empty());
  // The same peer offering again is dropped silently.
  RequestReceiving again = Offer(*this, Downloader(0), 1);
  again.challengeResponse = proofFor(Downloader(0));
  receive(Downloader(0), again);
  EXPECT_EQ(sender->ofType(kReceiving).size(), 4u);

  RequestReceiving fifth = Offer(*this, Downloader(4), 1);
  fifth.challengeResponse = proofFor(Downloader(4));
  receive(Downloader(4), fifth);
  auto evictions = sender->ofType(kNotReceiving);
  ASSERT_EQ(evictions.size(), 1u);
  EXPECT_LT(evictions[0].to.port(), Downloader(4).port());
  EXPECT_EQ(sender->ofType(kReceiving).size(), 5u);
}

TEST_F(PeerConnectionsTest, OfferRefusalsAndTheSourceIgnoringOffers) {
  joinViewer(1);
  sender->clear();
  RequestReceiving wrongClub = Offer(*this, Downloader(1), 2);
  wrongClub.challengeResponse = proofFor(Downloader(1));
  receive(Downloader(1), wrongClub);
  RequestReceiving badProof = Offer(*this, Downloader(1), 1);
  badProof.challengeResponse = proofFor(Downloader(2));
  receive(Downloader(1), badProof);
  RequestReceiving fromSelf = Offer(*this, Downloader(1), 1);
  fromSelf.peerId = self;
  fromSelf.challengeResponse = proofFor(Downloader(1));
  receive(Downloader(1), fromSelf);
  EXPECT_TRUE(sender->sent().empty());
}

TEST_F(PeerConnectionsTest, SourceIgnoresOffers) {
  joinSource();
  sender->clear();
  RequestReceiving m = Offer(*this, Downloader(1), 1);
  m.challengeResponse = proofFor(Downloader(1));
  receive(Downloader(1), m);
  EXPECT_TRUE(sender->sent().empty());
}

// A club the source feeds to fewer than two members is offered to the first
// members that answer its search, at once: in a join wave the club's members
// have nothing to pass on until the source feeds one of them.
TEST_F(PeerConnectionsTest, SourceOffersAShortClubToTheFirstMembersThatAnswerAtOnce) {
  joinSource();
  sender->clear();
  const Endpoint members[] = {V4("203.0.113.61", 7000), V4("203.0.113.62", 7000),
                              V4("203.0.113.63", 7000)};
  Pong pong;
  for (const Endpoint& member : members) {
    pong = MemberPong(member, 3, uint32_t(now()), 0x24);
    receivePong(member, pong);
  }
  // Two offers, no more: the search's end offers nothing further either.
  for (int i = 0; i < 2; ++i) {
    auto offers = sentTo(members[i], kRequestReceiving);
    ASSERT_EQ(offers.size(), 1u) << i;
    RequestReceiving offer = DecodeAs<RequestReceiving>(offers[0]);
    EXPECT_EQ(offer.club, 3);
    EXPECT_EQ(offer.challengeResponse, proofOfValue(pong.cookie));
    EXPECT_EQ(offer.challenge, First16(peer->cookieFor(members[i])));
  }
  EXPECT_TRUE(sentTo(members[2], kRequestReceiving).empty());
  advance(800'000);
  EXPECT_TRUE(sentTo(members[2], kRequestReceiving).empty());
  EXPECT_EQ(sender->ofType(kRequestReceiving).size(), 2u);
  // A Pong that answers no Ping of the search makes no offer.
  const Endpoint stranger = V4("203.0.113.64", 7000);
  pong.peerId = stranger;
  receive(stranger, pong);
  EXPECT_TRUE(sentTo(stranger, kRequestReceiving).empty());
}

// A viewer that has just connected to the source knows members the source's
// search may not: while a club is short, the source asks it for its lists
// (once per search period), and a member named there is pinged and offered
// the club when it answers. A source whose clubs are all fed asks nobody.
TEST_F(PeerConnectionsTest, SourceAsksANewDownloaderForItsListsWhileAClubIsShort) {
  joinSource();
  sender->clear();
  receive(Downloader(1), receiving(Downloader(1), 101, 2, false));
  ASSERT_EQ(sentTo(Downloader(1), kRequestAllPeers).size(), 1u);
  receive(Downloader(1), receiving(Downloader(1), 102, 4, false));
  EXPECT_EQ(sentTo(Downloader(1), kRequestAllPeers).size(), 1u);

  const Endpoint member = V4("203.0.113.70", 7000);
  RequestAllPeersResponse lists;
  lists.peers[5] = {member};
  receive(Downloader(1), lists);
  ASSERT_EQ(sentTo(member, kPing).size(), 1u);
  receive(member, MemberPong(member, 5, uint32_t(now()), 0x25));
  EXPECT_EQ(sentTo(member, kRequestReceiving).size(), 1u);

  // Every club fed to two members: a new downloader is not asked.
  for (uint32_t c = 0; c < 6; ++c)
    for (int i = 0; i < 2; ++i) {
      const Endpoint d = Downloader(10 + int(c) * 2 + i);
      receive(d, receiving(d, 200 + c * 2 + uint32_t(i), c, true));
    }
  sender->clear();
  advance(1'000'000);
  receive(Downloader(40), receiving(Downloader(40), 300, 1, false));
  EXPECT_TRUE(sentTo(Downloader(40), kRequestAllPeers).empty());
}

TEST_F(PeerConnectionsTest, ViewerAsksNoDownloaderForListsAndOffersOnlyAtTheSearchEnd) {
  joinViewer(1);
  sender->clear();
  receive(Downloader(1), receiving(Downloader(1), 101, 1, true));
  EXPECT_TRUE(sentTo(Downloader(1), kRequestAllPeers).empty());
  const Endpoint member = V4("203.0.113.50", 7000);
  receivePong(member, MemberPong(member, 1, uint32_t(now()), 0x42));
  EXPECT_TRUE(sentTo(member, kRequestReceiving).empty());
  advance(800'000);
  EXPECT_EQ(sentTo(member, kRequestReceiving).size(), 1u);
}

TEST_F(PeerConnectionsTest, SilentDownloadsEndAfterTheirLimits) {
  joinViewer(1);
  RequestReceiving m = Offer(*this, Downloader(1), 1);
  m.challengeResponse = proofFor(Downloader(1));
  receive(Downloader(1), m);
  const uint32_t id = sentAs<Receiving>(kReceiving).back().connectionId;
  sender->clear();
  // Not yet receiving: 1,200,000 us of silence are allowed.
  advance(1'200'000);
  EXPECT_TRUE(sentTo(Downloader(1), kNotReceiving).empty());
  advance(100'001);
  ASSERT_EQ(sentTo(Downloader(1), kNotReceiving).size(), 1u);
  EXPECT_EQ(DecodeAs<NotReceiving>(sentTo(Downloader(1), kNotReceiving)[0]).connectionId, id);

  // A receiving download (an AckRequest arrived) is allowed 400,000 us.
  RequestReceiving m2 = Offer(*this, Downloader(2), 1);
  m2.challengeResponse = proofFor(Downloader(2));
  receive(Downloader(2), m2);
  const uint32_t id2 = sentAs<Receiving>(kReceiving).back().connectionId;
  AckRequest request;
  request.club = 1;
  request.connectionId = id2;
  request.sequenceNumber = 3;
  receive(Downloader(2), request);
  auto acks = sentAs<Ack>(kAck);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().maxReceived, 3u);
  advance(400'000);
  EXPECT_TRUE(sentTo(Downloader(2), kNotReceiving).empty());
  advance(100'001);
  EXPECT_EQ(sentTo(Downloader(2), kNotReceiving).size(), 1u);
}

// An AckRequest whose counter is more than 20 ahead is ignored until a later
// one within 20 of it confirms the jump; then the download ends.
TEST_F(PeerConnectionsTest, AckRequestCounterWindowIsTwentyAndAJumpNeedsConfirming) {
  joinViewer(1);
  RequestReceiving m = Offer(*this, Downloader(1), 1);
  m.challengeResponse = proofFor(Downloader(1));
  receive(Downloader(1), m);
  const uint32_t id = sentAs<Receiving>(kReceiving).back().connectionId;
  sender->clear();
  AckRequest request;
  request.club = 1;
  request.connectionId = id;
  struct Step {
    uint32_t counter;
    size_t acks, notReceivings;  // in all, after the step
  };
  const Step steps[] = {
      {20, 1, 0},  // max received 0 + 20: answered
      {41, 1, 0},  // 20 + 21: a jump, ignored
      {30, 2, 0},  // inside the window again: answered, the jump forgotten
      {51, 2, 0},  // 30 + 21
      {60, 2, 1},  // 51 + 9 confirms it: the download ends
      {61, 2, 2},  // the download is gone
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("counter " + std::to_string(step.counter));
    request.sequenceNumber = step.counter;
    receive(Downloader(1), request);
    EXPECT_EQ(sender->ofType(kAck).size(), step.acks);
    EXPECT_EQ(sender->ofType(kNotReceiving).size(), step.notReceivings);
  }
}

TEST_F(PeerConnectionsTest, SearchCandidatesBecomeADownloadAndAnUploadOffer) {
  joinViewer(1);
  const Endpoint member = V4("203.0.113.50", 7000);
  Pong pong;
  pong.club = 1;
  pong.peerId = member;
  pong.sendTime = uint32_t(now() - 30'000);
  pong.cookie.fill(0x42);
  receivePong(member, pong);
  sender->clear();
  advance(800'000);
  auto receivings = sentTo(member, kReceiving);
  ASSERT_EQ(receivings.size(), 1u);
  Receiving r = DecodeAs<Receiving>(receivings[0]);
  Bytes16 cookie{};
  cookie.fill(0x42);
  EXPECT_EQ(r.challengeResponse, proofOfValue(cookie));
  EXPECT_TRUE(r.inClub);
  EXPECT_EQ(r.swarmIdPrefix, swarmPrefix16());
  auto offers = sentTo(member, kRequestReceiving);
  ASSERT_EQ(offers.size(), 1u);
  RequestReceiving offer = DecodeAs<RequestReceiving>(offers[0]);
  EXPECT_EQ(offer.challengeResponse, proofOfValue(cookie));
  EXPECT_EQ(offer.challenge, First16(peer->cookieFor(member)));
  EXPECT_EQ(offer.peerId, self);
  // The Receiving is repeated every 500,000 us while nothing arrives.
  advance(500'000);
  EXPECT_EQ(sentTo(member, kReceiving).size(), 2u);
}

TEST_F(PeerConnectionsTest, OutOfClubSearchMakesOneDownload) {
  joinViewer(1);
  const Endpoint a = V4("203.0.113.51", 7000), b = V4("203.0.113.52", 7000);
  for (const Endpoint& e : {a, b}) {
    Pong pong;
    pong.club = 4;
    pong.peerId = e;
    pong.sendTime = uint32_t(now());
    receivePong(e, pong);
  }
  sender->clear();
  advance(800'000);
  auto receivings = sentAs<Receiving>(kReceiving);
  ASSERT_EQ(receivings.size(), 1u);
  EXPECT_FALSE(receivings[0].inClub);
  EXPECT_EQ(receivings[0].receivedSet.base % 6, 4u);
  EXPECT_TRUE(sender->ofType(kRequestReceiving).empty());
  EXPECT_EQ(peer->connectedPeerCount(), 1u);
}

TEST_F(PeerConnectionsTest, OutOfClubSearchTakesAViewerBeforeTheSource) {
  const Endpoint source = V4("203.0.113.60", 7000);
  const Endpoint a = V4("203.0.113.61", 7000), b = V4("203.0.113.62", 7000);
  struct Case {
    std::vector<Endpoint> viewers;
    std::set<Endpoint> expected;
  };
  const Case cases[] = {{{}, {source}}, {{a}, {a}}, {{a, b}, {a, b}}};
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    for (const Case& c : cases) {
      reseed(seed);
      joinViewer(1);
      auto pong = [&](const Endpoint& from, bool isSource) {
        Pong m;
        m.club = 4;
        m.peerId = from;
        m.isSource = isSource;
        m.sendTime = uint32_t(now());
        receivePong(from, m);
      };
      pong(source, true);
      for (const Endpoint& e : c.viewers) pong(e, false);
      sender->clear();
      advance(800'000);
      std::set<Endpoint> chosen;
      for (const auto& d : sender->ofType(kReceiving))
        if (!DecodeAs<Receiving>(d).inClub) chosen.insert(d.to);
      ASSERT_EQ(chosen.size(), 1u) << "seed " << seed;
      EXPECT_EQ(c.expected.count(*chosen.begin()), 1u)
          << "seed " << seed << ", " << c.viewers.size() << " viewers answered";
    }
  }
}

// A viewer of club 1 whose download of club 4 comes from the source, with
// a stream to feed it: every flush's chunks arrive, those of club 4 from
// the uploader the test names, the others from a peer the viewer does not
// download from (they are stored all the same).
class SourceDownloadTest : public PeerWireTest {
 protected:
  void pong(const Endpoint& from, uint8_t club, bool isSource) {
    Pong m;
    m.club = club;
    m.peerId = from;
    m.isSource = isSource;
    m.sendTime = uint32_t(now());
    receivePong(from, m);
  }
  // The connection id of the last Receiving for club 4 sent to `to`, 0 if none.
  uint32_t clubFourReceiving(const Endpoint& to) const {
    uint32_t id = 0;
    for (const auto& d : sentTo(to, kReceiving)) {
      const Receiving r = DecodeAs<Receiving>(d);
      if (!r.inClub && r.receivedSet.base % 6 == 4) id = r.connectionId;
    }
    return id;
  }
  // One flush of six messages (a chunk of every club); returns the
  // sequence number and bytes of its club-4 chunk, which goes to
  // `clubFour` on `id` unless `withhold`.
  std::pair<uint32_t, std::string> flush(const Endpoint& clubFour, uint32_t id,
                                         bool withhold = false) {
    std::vector<std::string> messages;
    for (int i = 0; i < 6; ++i) messages.push_back(std::string(1000, char('a' + i)));
    const uint32_t first = nextSequence;
    const auto chunks = produceChunks(messages);
    std::pair<uint32_t, std::string> four{0, {}};
    for (size_t i = 0; i < chunks.size(); ++i) {
      const uint32_t sequence = first + uint32_t(i);
      if (sequence % 6 != 4) {
        receivePayload(other, 99, 1, chunks[i], 0);
      } else {
        four = {sequence, chunks[i]};
        if (!withhold) receivePayload(clubFour, id, ++counters[id], chunks[i], uint32_t(now()));
      }
    }
    return four;
  }
  // Advances by `us` with a flush every 200 ms, club 4 from `clubFour`.
  void stream(int64_t us, const Endpoint& clubFour, uint32_t id) {
    for (int64_t t = 0; t < us; t += 200'000) {
      flush(clubFour, id);
      advance(200'000);
    }
  }
  size_t clubFourSearches() const {
    size_t n = 0;
    for (const auto& r : sentAs<RequestPeers>(kRequestPeers)) n += r.club == 4;
    return n;
  }
  // Joins club 1 and takes club 4 from the source; after the first look a
  // member of club 4 answers and the club is handed over to it. Returns the
  // connection ids of the source's download and the member's.
  std::pair<uint32_t, uint32_t> handOverToMember() {
    joinViewer(1);
    pong(source, 4, true);
    advance(800'000);
    const uint32_t fromSource = clubFourReceiving(source);
    EXPECT_NE(fromSource, 0u);
    stream(1'200'000, source, fromSource);
    pong(source, 4, true);
    pong(member, 4, false);
    stream(800'000, source, fromSource);
    const uint32_t fromMember = clubFourReceiving(member);
    EXPECT_NE(fromMember, 0u);
    return {fromSource, fromMember};
  }
  // The NotReceiving messages for club 4's connection `id`.
  size_t ended(uint32_t id) const {
    size_t n = 0;
    for (const auto& m : sentAs<NotReceiving>(kNotReceiving))
      n += m.club == 4 && m.connectionId == id;
    return n;
  }

  std::map<uint32_t, uint32_t> counters;
  const Endpoint source = V4("203.0.113.60", 7000);
  const Endpoint member = V4("203.0.113.61", 7000);
  const Endpoint other = V4("203.0.113.70", 7000);
};

TEST_F(SourceDownloadTest, MovesToAViewerHoldingTheClubAndTheSourceGoesOnUntilDeliveryPassesIt) {
  joinViewer(1);
  pong(source, 4, true);
  advance(800'000);
  const uint32_t fromSource = clubFourReceiving(source);
  ASSERT_NE(fromSource, 0u);
  sender->clear();
  // A second after it was made (at the next sweep), a search looks for a
  // member of club 4.
  stream(1'200'000, source, fromSource);
  ASSERT_GE(clubFourSearches(), 1u);
  pong(source, 4, true);
  pong(member, 4, false);
  stream(800'000, source, fromSource);
  const uint32_t fromMember = clubFourReceiving(member);
  ASSERT_NE(fromMember, 0u);
  EXPECT_EQ(ended(fromSource), 0u);
  EXPECT_TRUE(sentTo(source, kReceiving).empty());

  // The member joined the club late: the club-4 chunk before its first one
  // was lost on its way from the source, which alone can send it again.
  const auto lost = flush(source, fromSource, true);
  const auto first = flush(member, fromMember);
  ASSERT_LT(lost.first, first.first);
  receivePayload(source, fromSource, ++counters[fromSource], first.second, uint32_t(now()));
  for (int i = 0; i < 2; ++i) {
    advance(200'000);
    const auto next = flush(member, fromMember);
    receivePayload(source, fromSource, ++counters[fromSource], next.second, uint32_t(now()));
  }
  scheduler->runDue();
  EXPECT_EQ(ended(fromSource), 0u);
  // Meanwhile the source's download is acknowledged as before.
  sender->clear();
  AckRequest request;
  request.club = 4;
  request.connectionId = fromSource;
  request.sequenceNumber = ++counters[fromSource];
  receive(source, request);
  ASSERT_EQ(sentTo(source, kAck).size(), 1u);
  EXPECT_EQ(DecodeAs<Ack>(sentTo(source, kAck)[0]).connectionId, fromSource);
  EXPECT_TRUE(sentTo(source, kNotReceiving).empty());
  // Once it arrives, delivery passes the member's first chunk and the
  // source hears NotReceiving, once.
  receivePayload(source, fromSource, ++counters[fromSource], lost.second, uint32_t(now()));
  scheduler->runDue();
  advance(100'000);
  EXPECT_EQ(ended(fromSource), 1u);
  stream(1'000'000, member, fromMember);
  EXPECT_EQ(ended(fromSource), 1u);
  EXPECT_EQ(ended(fromMember), 0u);
  EXPECT_EQ(peer->connectedPeerCount(), 1u);
}

// The retiring download is a download like the others: a source that sends
// it no Payload for 1.2 s loses it, however many AckRequests keep it from
// being silent, long before the retiring limit (4 s) would end it.
TEST_F(SourceDownloadTest, RetiringDownloadEndsWhenTheSourceSendsItNoPayloads) {
  const uint32_t fromSource = handOverToMember().first;
  ASSERT_FALSE(HasFailure());
  // The source's last Payload came with the last flush, 200 ms ago; from
  // here it sends AckRequests only, and the member nothing yet.
  const int64_t lastPayload = now() - 200'000;
  auto ackRequest = [&] {
    AckRequest request;
    request.club = 4;
    request.connectionId = fromSource;
    request.sequenceNumber = ++counters[fromSource];
    receive(source, request);
    advance(100'000);
  };
  while (now() - lastPayload < 1'000'000) ackRequest();
  EXPECT_EQ(ended(fromSource), 0u);
  EXPECT_FALSE(sentTo(source, kAck).empty());
  // (A request after the end would be refused with NotReceiving too.)
  while (now() - lastPayload < 1'600'000 && ended(fromSource) == 0) ackRequest();
  EXPECT_EQ(ended(fromSource), 1u);
}

// A member that takes club 4 over may have joined a moment ago and hold
// nothing: its download ends (no Payload for 1.2 s, or a refusal at once),
// and the source's download, still running, is the club's download again at
// that moment. It goes on past the retiring limit (4 s), the club's chunks
// arrive without a break, and the next look waits longer than the last.
class HandBackTest : public SourceDownloadTest {
 protected:
  enum class Ending { kSendsNothing, kRefuses };
  void replacementEnds(Ending ending) {
    const auto [fromSource, fromMember] = handOverToMember();
    ASSERT_FALSE(HasFailure());
    const int64_t replaced = now();
    sender->clear();

    if (ending == Ending::kRefuses) {
      NotUploading refusal;
      refusal.club = 4;
      refusal.connectionId = fromMember;
      refusal.reason = 3;
      receive(member, refusal);
    }
    // The source goes on sending club 4 on its download; the member sends
    // nothing. No search for club 4 starts when the replacement ends: the
    // club has its download.
    size_t searches = 0;
    while (now() - replaced < 6'000'000 && searches == 0) {
      stream(200'000, source, fromSource);
      searches = clubFourSearches();
    }
    if (searches > 0) {
      EXPECT_GE(now() - replaced, 2'000'000) << "searched at once";
    }
    EXPECT_EQ(ended(fromSource), 0u);
    if (ending == Ending::kSendsNothing) {
      EXPECT_EQ(ended(fromMember), 1u);
    }
    stream(6'000'000 - (now() - replaced), source, fromSource);
    EXPECT_EQ(ended(fromSource), 0u);
    // Its Acks go on, on the same connection.
    AckRequest request;
    request.club = 4;
    request.connectionId = fromSource;
    request.sequenceNumber = ++counters[fromSource];
    sender->clear();
    receive(source, request);
    ASSERT_EQ(sentTo(source, kAck).size(), 1u);
    EXPECT_EQ(DecodeAs<Ack>(sentTo(source, kAck)[0]).connectionId, fromSource);
    scheduler->runDue();
    EXPECT_EQ(peer->skipCount(), 0u);
    EXPECT_GE(delegate->messages().size(), 6u * 40);
  }
};

TEST_F(HandBackTest, AReplacementThatSendsNothingHandsTheClubBackToTheSourceAtOnce) {
  replacementEnds(Ending::kSendsNothing);
}

TEST_F(HandBackTest, AReplacementThatRefusesHandsTheClubBackToTheSourceAtOnce) {
  replacementEnds(Ending::kRefuses);
}

TEST_F(SourceDownloadTest, StaysWithTheSourceWhileNoViewerAnswersAndLooksAgainLessOften) {
  joinViewer(1);
  pong(source, 4, true);
  advance(800'000);
  const uint32_t fromSource = clubFourReceiving(source);
  ASSERT_NE(fromSource, 0u);
  sender->clear();
  // Only the source answers; the looks come 1 s after the download was
  // made, then 2 s and 4 s after the end of the one before (each lasts
  // 800 ms): at 1.0, 3.8 and 8.6 s.
  std::vector<int64_t> looks;
  for (int64_t t = 0; t < 10'000'000; t += 200'000) {
    const size_t before = clubFourSearches();
    flush(source, fromSource);
    advance(100'000);
    if (clubFourSearches() > before || (looks.empty() && clubFourSearches() > 0))
      looks.push_back(t);
    pong(source, 4, true);
    advance(100'000);
  }
  EXPECT_EQ(looks.size(), 3u);
  EXPECT_EQ(ended(fromSource), 0u);
  EXPECT_EQ(clubFourReceiving(source), 0u);  // no other download of club 4 was made
  EXPECT_EQ(peer->connectedPeerCount(), 1u);
  // The stream went on arriving from the source and was delivered.
  scheduler->runDue();
  EXPECT_GE(delegate->messages().size(), 6u * 45);
}

TEST_F(PeerConnectionsTest, InClubPullTakesFellowMembersBeforeTheSource) {
  const Endpoint source = V4("203.0.113.60", 7000);
  const Endpoint a = V4("203.0.113.61", 7000), b = V4("203.0.113.62", 7000),
                 c = V4("203.0.113.63", 7000);
  struct Case {
    std::vector<Endpoint> members;
    std::set<Endpoint> expected;
  };
  const Case cases[] = {{{}, {source}}, {{a}, {a, source}}, {{a, b}, {a, b}}, {{a, b, c}, {}}};
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    for (const Case& k : cases) {
      reseed(seed);
      joinViewer(1);
      for (const Endpoint& e : k.members) {
        Pong m;
        m.club = 1;
        m.peerId = e;
        m.sendTime = uint32_t(now());
        receivePong(e, m);
      }
      Pong m;
      m.club = 1;
      m.peerId = source;
      m.isSource = true;
      m.sendTime = uint32_t(now());
      receivePong(source, m);
      sender->clear();
      advance(800'000);
      std::set<Endpoint> pulled;
      for (const auto& d : sender->ofType(kReceiving))
        if (DecodeAs<Receiving>(d).inClub) pulled.insert(d.to);
      ASSERT_EQ(pulled.size(), std::min<size_t>(2, k.members.size() + 1)) << "seed " << seed;
      if (k.members.size() < 3) {
        EXPECT_EQ(pulled, k.expected) << "seed " << seed;
      } else {
        EXPECT_EQ(pulled.count(source), 0u) << "seed " << seed;
      }
    }
  }
}

TEST_F(PeerConnectionsTest, ResetReceiverEndsEveryConnectionWithReasonEight) {
  joinSource();
  for (int i = 0; i < 3; ++i)
    receive(Downloader(i), receiving(Downloader(i), 700 + i, 6 + i, i == 0));
  sender->clear();
  peer->resetReceiver();
  auto ends = sentAs<NotUploading>(kNotUploading);
  ASSERT_EQ(ends.size(), 3u);
  for (const auto& end : ends) EXPECT_EQ(end.reason, 8);
  // The uploads are gone: their Acks are refused.
  sender->clear();
  Ack ack;
  ack.connectionId = 700;
  ack.receivedSet.base = 6;
  receive(Downloader(0), ack);
  ASSERT_EQ(sentAs<NotUploading>(kNotUploading).size(), 1u);
  EXPECT_EQ(sentAs<NotUploading>(kNotUploading)[0].reason, 7);
}

// Only the uploader ends a download: a NotUploading naming its club and
// connection id from any other endpoint changes nothing.
TEST_F(PeerConnectionsTest, NotUploadingEndsADownloadOnlyFromItsUploader) {
  joinViewer(1);
  const Endpoint member = V4("203.0.113.51", 7000), stranger = V4("203.0.113.99", 1);
  Pong pong;
  pong.club = 4;
  pong.peerId = member;
  pong.sendTime = uint32_t(now());
  receivePong(member, pong);
  advance(800'000);
  const uint32_t outOfClub = sentAs<Receiving>(kReceiving).back().connectionId;
  // An in-club download offered by another member.
  const Endpoint inClubMember = V4("203.0.113.52", 7000);
  RequestReceiving offer = Offer(*this, inClubMember, 1);
  offer.challengeResponse = proofFor(inClubMember);
  receive(inClubMember, offer);
  const auto answers = sentAs<Receiving>(kReceiving);
  ASSERT_FALSE(answers.empty());
  const uint32_t inClub = answers.back().connectionId;
  ASSERT_EQ(peer->connectedPeerCount(), 2u);

  struct Case {
    uint8_t club;
    uint32_t id;
    Endpoint uploader;
  };
  for (const Case& c : {Case{4, outOfClub, member}, Case{1, inClub, inClubMember}}) {
    NotUploading end;
    end.club = c.club;
    end.connectionId = c.id;
    end.reason = 6;
    receive(stranger, end);
    receive(inClubMember == c.uploader ? member : inClubMember, end);
    EXPECT_EQ(peer->connectedPeerCount(), c.club == 4 ? 2u : 1u) << "club " << int(c.club);
    receive(c.uploader, end);
    EXPECT_EQ(peer->connectedPeerCount(), c.club == 4 ? 1u : 0u) << "club " << int(c.club);
  }
}

// The other messages that speak for a connection (NotReceiving, Ack,
// AckRequest, a Payload's connection fields) are taken only from the peer
// at the other end of it.
TEST_F(PeerConnectionsTest, ConnectionMessagesFromAnotherEndpointChangeNothing) {
  joinSource();
  receive(Downloader(1), receiving(Downloader(1), 800, 1, true));
  const Endpoint stranger = V4("203.0.113.99", 1);
  NotReceiving stop;
  stop.club = 1;
  stop.connectionId = 800;
  receive(stranger, stop);
  Ack ack;
  ack.connectionId = 800;
  ack.receivedSet.base = 1;
  sender->clear();
  receive(stranger, ack);
  // The stranger's Ack is refused as unknown and does not keep the upload alive.
  ASSERT_EQ(sentAs<NotUploading>(kNotUploading).size(), 1u);
  EXPECT_EQ(sentAs<NotUploading>(kNotUploading)[0].reason, 7);
  EXPECT_EQ(sentTo(Downloader(1), kNotUploading).size(), 0u);
  sender->clear();
  receive(Downloader(1), ack);
  EXPECT_TRUE(sender->ofType(kNotUploading).empty());  // still an upload
  receive(Downloader(1), stop);
  sender->clear();
  receive(Downloader(1), ack);
  EXPECT_EQ(sentAs<NotUploading>(kNotUploading).size(), 1u);  // now gone
}

}  // namespace
}  // namespace p2p::peer_test
