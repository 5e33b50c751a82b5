#include "p2p/Peer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <vector>

#include "p2p/EncodedEndpoint.h"
#include "swarm/support/PeerWireFixture.h"

namespace p2p::peer_test {
namespace {

using PeerLivenessTest = PeerWireTest;

std::array<uint8_t, 32> Hmac(const uint8_t* key, const uint8_t* data, size_t size) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key, 32);
  crypto_auth_hmacsha256_update(&state, data, size);
  std::array<uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

TEST_F(PeerLivenessTest, ProofPassesForItsEndpointAndFailsForAnotherPort) {
  const Endpoint e = V4("203.0.113.5", 6000);
  Bytes16 proof = proofFor(e);
  EXPECT_TRUE(peer->checkProof(e, proof));
  EXPECT_FALSE(peer->checkProof(V4("203.0.113.5", 6001), proof));
  EXPECT_FALSE(peer->checkProof(V4("203.0.113.6", 6000), proof));
  Bytes16 wrong = proof;
  wrong[15] ^= 1;
  EXPECT_FALSE(peer->checkProof(e, wrong));
}

TEST_F(PeerLivenessTest, ProofKeyIsSharedSoAnotherPeerComputesTheSameProof) {
  auto other = std::make_shared<Peer>(sender, scheduler, delegate, tracker, SeededRandom(99));
  Bytes16 value{};
  value.fill(0x5A);
  EXPECT_EQ(other->proofOf(value), peer->proofOf(value));
  auto key = Peer::makeProofKey();
  EXPECT_EQ(peer->proofOf(value), Hmac(key.data(), value.data(), value.size()));
  // Cookies differ between peers: each has its own random key.
  EXPECT_NE(other->cookieFor(V4("203.0.113.5", 1)), peer->cookieFor(V4("203.0.113.5", 1)));
}

TEST_F(PeerLivenessTest, CookieCoversSixBytesForIPv4AndEighteenForIPv6) {
  // Recover the cookie key through the seeded random source: its first 32
  // draws, low byte each.
  std::mt19937 engine(kSeed);
  std::array<uint8_t, 32> cookieKey{};
  for (auto& b : cookieKey) b = uint8_t(engine() & 0xFF);
  for (const Endpoint& e : {V4("203.0.113.5", 0x1234), V6("2001:db8::7", 0x4321)}) {
    uint8_t encoded[18];
    AddressFamily family = FamilyOf(e);
    ASSERT_TRUE(EncodedEndpoint::write(e, family, encoded));
    size_t size = EncodedEndpoint::sizeOf(family);
    EXPECT_EQ(size, e.address().is_v4() ? 6u : 18u);
    EXPECT_EQ(peer->cookieFor(e), Hmac(cookieKey.data(), encoded, size));
  }
}

TEST_F(PeerLivenessTest, PingOfAMemberClubGetsAThirtyThreeBytePong) {
  joinViewer(1);
  sender->clear();
  Ping ping;
  ping.club = 1;
  const Endpoint v4 = V4("203.0.113.5", 6000);
  receive(v4, ping);
  auto pongs = sender->ofType(kPong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].bytes.size(), 33u);
  Pong pong = DecodeAs<Pong>(pongs[0]);
  EXPECT_EQ(pong.club, 1);
  EXPECT_FALSE(pong.isSource);
  EXPECT_EQ(pong.peerId, self);
  EXPECT_EQ(pong.sendTime, uint32_t(now()));
  EXPECT_EQ(pong.cookie, First16(peer->cookieFor(v4)));
}

TEST_F(PeerLivenessTest, PeerOnIPv6AnswersWithAFortyFiveBytePong) {
  const Endpoint tracker6 = V6("2001:db8::1", 9000);
  auto peer6 = std::make_shared<Peer>(sender, scheduler, delegate, tracker6, SeededRandom(kSeed));
  peer6->initAsViewer(key.publicKeyData());
  JoinSwarmResponse r;
  r.peerToken = ExpectedToken();
  r.peerId = V6("2001:db8::7", 4000);
  r.stillHereIntervalMin = r.stillHereIntervalMax = 10'000'000;
  r.club = 4;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(Encode(r, AddressFamily::kV6, bytes));
  peer6->onReceive(tracker6, bytes.data(), bytes.size());
  scheduler->runDue();
  sender->clear();
  Ping ping;
  ping.club = 4;
  ASSERT_TRUE(Encode(ping, AddressFamily::kV6, bytes));
  const Endpoint pinger = V6("2001:db8::9", 6000);
  peer6->onReceive(pinger, bytes.data(), bytes.size());
  auto pongs = sender->ofType(kPong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].bytes.size(), 45u);
  EXPECT_EQ(DecodeAs<Pong>(pongs[0]).cookie, First16(peer6->cookieFor(pinger)));
  peer6->stop();
  scheduler->runDue();
}

TEST_F(PeerLivenessTest, PingOfAnotherClubIsIgnoredButTheSourceServesEveryClub) {
  joinViewer(1);
  sender->clear();
  Ping ping;
  ping.club = 3;
  receive(V4("203.0.113.5", 6000), ping);
  EXPECT_TRUE(sender->ofType(kPong).empty());
}

TEST_F(PeerLivenessTest, SourceAnswersPingsOfEveryClub) {
  joinSource();
  sender->clear();
  for (uint8_t c = 0; c < kClubCount; ++c) {
    Ping ping;
    ping.club = c;
    receive(V4("203.0.113.5", 6000), ping);
  }
  auto pongs = sentAs<Pong>(kPong);
  ASSERT_EQ(pongs.size(), 6u);
  EXPECT_TRUE(pongs[0].isSource);
}

// Once the source uploads a club to a member and to a peer outside it, a
// searcher of that club hears from it only on a later search: the members
// carry the club to the others.
TEST_F(PeerLivenessTest, BusySourceAnswersASearcherOfItsClubOnlyOnALaterSearch) {
  joinSource();
  const Endpoint member = V4("203.0.113.20", 5000), outsider = V4("203.0.113.21", 5000);
  const Endpoint searcher = V4("203.0.113.30", 6000);
  auto pongsTo = [&](const Endpoint& to, uint8_t club) {
    size_t n = 0;
    for (const auto& d : sender->ofType(kPong))
      if (d.to == to && DecodeAs<Pong>(d).club == club) ++n;
    return n;
  };
  auto ping = [&](const Endpoint& from, uint8_t club) {
    Ping m;
    m.club = club;
    receive(from, m);
  };
  // An in-club upload alone: still answered.
  receive(member, receiving(member, 100, 2, true));
  sender->clear();
  ping(searcher, 2);
  EXPECT_EQ(pongsTo(searcher, 2), 1u);

  receive(outsider, receiving(outsider, 101, 8, false));
  const Endpoint second = V4("203.0.113.31", 6000);
  sender->clear();
  ping(second, 2);
  Relay relay;  // the same search, relayed by the peer that listed us
  relay.club = 2;
  relay.peer = second;
  advance(20'000);
  receive(V4("203.0.113.40", 7000), relay);
  ping(second, 3);  // another club is not busy
  EXPECT_EQ(pongsTo(second, 2), 0u);
  EXPECT_EQ(pongsTo(second, 3), 1u);

  // Its next search, 800 ms later, found no one else: answered.
  advance(800'000);
  ping(second, 2);
  EXPECT_EQ(pongsTo(second, 2), 1u);
  // And forgotten: the search after that starts over.
  sender->clear();
  advance(800'000);
  ping(second, 2);
  EXPECT_EQ(pongsTo(second, 2), 0u);
}

TEST_F(PeerLivenessTest, BusySourceRemembersAtMostAThousandAndTwentyFourSearchersPerClub) {
  joinSource();
  const Endpoint member = V4("203.0.113.20", 5000), outsider = V4("203.0.113.21", 5000);
  receive(member, receiving(member, 100, 2, true));
  receive(outsider, receiving(outsider, 101, 8, false));
  sender->clear();
  for (int i = 0; i < 1024; ++i) {
    Ping m;
    m.club = 2;
    receive(V4("198.51.100.7", uint16_t(1000 + i)), m);
  }
  EXPECT_TRUE(sender->ofType(kPong).empty());
  // With the memory full, searchers are answered as before.
  Ping m;
  m.club = 2;
  receive(V4("198.51.100.8", 1000), m);
  EXPECT_EQ(sender->ofType(kPong).size(), 1u);
}

TEST_F(PeerLivenessTest, ProveItIsAnsweredWithGetHip) {
  joinViewer(1);
  sender->clear();
  ProveIt m;
  m.club = 1;
  m.connectionId = 77;
  receive(V4("203.0.113.5", 6000), m);
  auto hips = sender->ofType(kGetHip);
  ASSERT_EQ(hips.size(), 1u);
  EXPECT_EQ(hips[0].bytes.size(), 1u);  // no session taken over yet
}

TEST_F(PeerLivenessTest, AnnouncementIsAcceptedOnlyWhenAllThirtyTwoSwarmBytesMatch) {
  peer->setLocalEndpoint(V4("239.255.0.1", 7777));
  joinViewer(1);
  sender->clear();
  const Endpoint neighbour = V4("192.168.1.20", 4000);
  LocalAnnouncement a;
  a.peerId = V4("198.51.100.9", 4000);
  a.swarmId = swarmId();
  a.swarmId[31] ^= 1;
  receive(neighbour, a);
  EXPECT_TRUE(sender->ofType(kRequestAllPeers).empty());
  a.swarmId = swarmId();
  a.peerId = self;  // its own announcement, looped back
  receive(neighbour, a);
  EXPECT_TRUE(sender->ofType(kRequestAllPeers).empty());
  a.peerId = V4("198.51.100.9", 4000);
  receive(neighbour, a);
  auto requests = sentAs<RequestAllPeers>(kRequestAllPeers);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].swarmIdPrefix, swarmPrefix4());
  EXPECT_EQ(sender->ofType(kRequestAllPeers)[0].to, neighbour);
}

TEST_F(PeerLivenessTest, AnnouncementBeforeJoiningIsIgnored) {
  peer->setLocalEndpoint(V4("239.255.0.1", 7777));
  peer->initAsViewer(key.publicKeyData());
  LocalAnnouncement a;
  a.peerId = V4("198.51.100.9", 4000);
  a.swarmId = swarmId();
  receive(V4("192.168.1.20", 4000), a);
  scheduler->runDue();
  EXPECT_TRUE(sender->ofType(kRequestAllPeers).empty());
}

TEST_F(PeerLivenessTest, LocalAnnouncementGoesOutEveryTenSeconds) {
  peer->setLocalEndpoint(V4("239.255.0.1", 7777));
  joinViewer(1);
  EXPECT_EQ(sender->ofType(kLocalAnnouncement).size(), 1u);
  advance(9'999'999);
  EXPECT_EQ(sender->ofType(kLocalAnnouncement).size(), 1u);
  advance(1);
  EXPECT_EQ(sender->ofType(kLocalAnnouncement).size(), 2u);
}

TEST_F(PeerLivenessTest, PongNamingThePeerItselfIsIgnoredAndPublicPeerSeenNeedsAPublicAddress) {
  joinViewer(1);
  Pong pong;
  pong.club = 1;
  pong.peerId = V4("192.168.1.20", 4000);
  receive(V4("192.168.1.20", 4000), pong);  // private: not a public peer
  EXPECT_FALSE(peer->publicPeerSeen());
  pong.peerId = V4("203.0.113.5", 4001);
  receive(V4("203.0.113.5", 4000), pong);  // announced differs from the source
  EXPECT_FALSE(peer->publicPeerSeen());
  pong.peerId = V4("203.0.113.5", 4000);
  receive(V4("203.0.113.5", 4000), pong);
  EXPECT_TRUE(peer->publicPeerSeen());
}

}  // namespace
}  // namespace p2p::peer_test

namespace p2p::peer_test {
namespace {

// A viewer of club 1 whose search of a club has pinged `member` (a peer the
// tracker listed named it), then gets Pongs.
class PeerSearchPongTest : public PeerWireTest {
 protected:
  struct Answer {
    Endpoint from;
    Endpoint peerId;
    uint8_t cookie;
  };
  // The Receivings the search's end sends after `answers`.
  std::vector<SentDatagram> receivingsAfter(uint8_t club, const Endpoint& member,
                                            const std::vector<Answer>& answers) {
    reseed(kSeed);
    joinViewer(1, false, {listResponder});
    RequestPeersResponse list;
    list.club = club;
    list.peers = {member};
    receive(listResponder, list);
    for (const Answer& a : answers) {
      Pong pong;
      pong.club = club;
      pong.peerId = a.peerId;
      pong.sendTime = uint32_t(now());
      pong.cookie.fill(a.cookie);
      receive(a.from, pong);
    }
    sender->clear();
    advance(800'000);
    return sender->ofType(kReceiving);
  }
};

// A candidate of a search is a peer that answered one of its Pings: the Pong
// comes from an endpoint the Peer pinged, or names one (a peer behind a NAT
// that maps each destination to its own port answers from another). The
// first such answer stands: a later Pong in the same peer's name, from there
// or from elsewhere, with other bytes, does not replace its cookie or its
// endpoint. Otherwise a stranger's Pongs make the Peer ask a host that never
// answers for the club, and wait on it.
// A member behind a NAT that gives every destination a mapping of its own is
// listed at the mapping its lister sees, which the Ping does not pass; the
// Pong its Relay brings comes from a third mapping of the same address and
// announces a fourth (the tracker's). Such a Pong stands in for the one relay
// target of its address that has not answered itself.
TEST_F(PeerSearchPongTest, OnlyPongsThatAnswerAPingOfTheSearchBecomeCandidates) {
  const Endpoint member = V4("203.0.113.51", 7000);
  const Endpoint stranger = V4("198.51.100.99", 4444);
  const Endpoint memberOtherPort = V4("203.0.113.51", 7001);
  // The same member's mappings towards the searcher and towards the tracker.
  const Endpoint memberRelayed = V4("203.0.113.51", 7123);
  const Endpoint memberAtTracker = V4("203.0.113.51", 5555);
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool connects;
    Endpoint to;     // where the Receiving goes
    uint8_t cookie;  // whose proof it carries
  };
  const std::vector<Case> cases = {
      {"the member", {{member, member, 1}}, true, member, 1},
      {"a stranger naming itself", {{stranger, stranger, 2}}, false, {}, 0},
      {"a stranger naming an endpoint nobody pinged",
       {{stranger, V4("203.0.113.77", 7000), 2}},
       false,
       {},
       0},
      {"a stranger's copy after the member's",
       {{member, member, 1}, {stranger, member, 2}},
       true,
       member,
       1},
      {"a stranger's copy before the member's",
       {{stranger, member, 2}, {member, member, 1}},
       true,
       member,
       1},
      {"a copy with another cookie from the member's endpoint",
       {{member, member, 1}, {member, member, 3}},
       true,
       member,
       1},
      {"the member behind a NAT that answers from another port",
       {{memberOtherPort, member, 4}},
       true,
       memberOtherPort,
       4},
      {"the member behind a NAT that maps every destination apart, through the Relay",
       {{memberRelayed, memberAtTracker, 5}},
       true,
       memberRelayed,
       5},
      {"a stranger announcing an endpoint of the member's address",
       {{stranger, memberAtTracker, 2}},
       false,
       {},
       0},
      {"the member's address announcing another address",
       {{memberRelayed, V4("203.0.113.77", 5555), 2}},
       false,
       {},
       0},
      {"a second answer from the member's address for its one relay target",
       {{memberRelayed, memberAtTracker, 5},
        {V4("203.0.113.51", 7124), V4("203.0.113.51", 5556), 6}},
       true,
       memberRelayed,
       5},
      {"the list giver's address, which is no relay target",
       {{V4("203.0.113.250", 7999), V4("203.0.113.250", 7000), 2}},
       false,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto receivings = receivingsAfter(4, member, c.answers);
    if (!c.connects) {
      EXPECT_TRUE(receivings.empty());
      continue;
    }
    ASSERT_EQ(receivings.size(), 1u);
    EXPECT_EQ(receivings[0].to, c.to);
    Bytes16 cookie{};
    cookie.fill(c.cookie);
    EXPECT_EQ(DecodeAs<Receiving>(receivings[0]).challengeResponse, proofOfValue(cookie));
  }
}

// A relay target's own Pong, from the target itself, ends the wait for it,
// but not what stood in for it before: that Pong announced an endpoint of
// its own, another host behind the same address, and stays a candidate (the
// same host answering from the target announces the same endpoint and takes
// its candidate's place). A Pong from elsewhere that only names the target
// ends nothing. The viewer's own club pulls from two candidates at the
// search's end, so every candidate left gets a Receiving.
TEST_F(PeerSearchPongTest, ARelayTargetsOwnPongEndsItsWaitButKeepsAnotherHostsCandidate) {
  const Endpoint member = V4("203.0.113.51", 7000);
  const Endpoint memberRelayed = V4("203.0.113.51", 7123);
  const Endpoint otherHost = V4("203.0.113.51", 5555);
  const Endpoint elsewhere = V4("198.51.100.99", 4444);
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::set<Endpoint> receivings;
  };
  const std::vector<Case> cases = {
      {"another host stands in, then the target answers",
       {{memberRelayed, otherHost, 1}, {member, member, 2}},
       {memberRelayed, member}},
      {"another host stands in, then a Pong from elsewhere names the target",
       {{memberRelayed, otherHost, 1}, {elsewhere, member, 2}},
       {memberRelayed, elsewhere}},
      {"the target's host stands in, then answers from the target",
       {{memberRelayed, otherHost, 1}, {member, otherHost, 2}},
       {member}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<Endpoint> receivings;
    for (const auto& d : receivingsAfter(1, member, c.answers)) receivings.insert(d.to);
    EXPECT_EQ(receivings, c.receivings);
  }
}

}  // namespace
}  // namespace p2p::peer_test
