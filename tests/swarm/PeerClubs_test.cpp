#include "p2p/Peer.h"

#include <gtest/gtest.h>

#include <set>

#include "p2p/ReplyBudget.h"
#include "swarm/support/PeerWireFixture.h"

namespace p2p::peer_test {
namespace {

using PeerClubsTest = PeerWireTest;

Endpoint Member(int i) { return V4("203.0.113.60", uint16_t(2000 + i)); }

TEST_F(PeerClubsTest, ListEntriesArePingedOnceAndTheResponderIsAskedToRelay) {
  joinViewer(1);  // every club's search is running now
  sender->clear();
  const Endpoint responder = V4("203.0.113.9", 4000);
  RequestPeersResponse list;
  list.club = 1;
  list.peers = {Endpoint(boost::asio::ip::address_v4::any(), 0), Member(1), Member(2), Member(1),
                self};
  receive(responder, list);
  // A second responder naming one of them again.
  RequestPeersResponse second;
  second.club = 1;
  second.peers = {Member(2), Member(3)};
  receive(V4("203.0.113.10", 4000), second);

  std::multiset<Endpoint> pinged;
  for (const auto& d : sender->ofType(kPing)) pinged.insert(d.to);
  EXPECT_EQ(pinged, (std::multiset<Endpoint>{responder, Member(1), Member(2), Member(3)}));
  auto relays = sentAs<RequestRelays>(kRequestRelays);
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].peers, (EndpointList{Member(1), Member(2)}));
  EXPECT_EQ(relays[1].peers, (EndpointList{Member(3)}));
}

// Endpoints from the network may name anything. A peer list or a Relay
// that names an endpoint no peer can have (port 0, a multicast or broadcast
// address) sends nothing there: a multicast or broadcast address would carry
// the Ping to every host of a network.
TEST_F(PeerClubsTest, NothingIsSentToEndpointsThatCannotBeAPeer) {
  const std::vector<Endpoint> bad = {V4("203.0.113.61", 0), V4("239.255.123.100", 61616),
                                     V4("224.0.0.1", 5000), V4("255.255.255.255", 5000)};
  joinViewer(1);
  sender->clear();
  RequestPeersResponse list;
  list.club = 1;
  list.peers = {bad.begin(), bad.end()};
  list.peers.push_back(Member(1));
  receive(V4("203.0.113.9", 4000), list);
  for (const Endpoint& e : bad) {
    Relay relay;
    relay.club = 1;
    relay.peer = e;
    receive(V4("203.0.113.9", 4000), relay);
  }
  std::set<Endpoint> reached;
  for (const auto& d : sender->sent()) reached.insert(d.to);
  for (const Endpoint& e : bad) EXPECT_EQ(reached.count(e), 0u) << e;
  EXPECT_EQ(reached.count(Member(1)), 1u);
}

TEST_F(PeerClubsTest, ListsLongerThanTwoHundredFiftyFiveAreCut) {
  joinViewer(1);
  sender->clear();
  RequestPeersResponse list;
  list.club = 1;
  for (int i = 0; i < 300; ++i) list.peers.push_back(Member(i));
  receive(V4("203.0.113.9", 4000), list);
  EXPECT_EQ(sender->ofType(kPing).size(), 255u);
  auto relays = sentAs<RequestRelays>(kRequestRelays);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].peers.size(), 255u);
}

// A RequestRelays makes the peer send Relays only for the tracker or for a
// peer it just gave a list, and then only to endpoints on that list, each
// once: one datagram cannot aim hundreds of Relays at addresses of the
// sender's choosing.
TEST_F(PeerClubsTest, RequestRelaysFromAPeerGivenNoListIsIgnored) {
  joinViewer(1);
  sender->clear();
  RequestRelays request;
  request.club = 1;
  for (int i = 0; i < 255; ++i) request.peers.push_back(V4("198.51.100.7", 9999));
  receive(V4("203.0.113.9", 4000), request);
  EXPECT_TRUE(sender->ofType(kRelay).empty());
}

TEST_F(PeerClubsTest, RequestRelaysReachesOnlyTheEndpointsListedToItsSenderOnce) {
  joinSource();
  for (int i = 0; i < 3; ++i) receive(Member(i), receiving(Member(i), 900 + i, 1, true));
  const Endpoint requester = V4("203.0.113.9", 4000);
  RequestPeers ask;
  ask.club = 1;
  ask.swarmIdPrefix = swarmPrefix4();
  receive(requester, ask);
  auto lists = sentAs<RequestPeersResponse>(kRequestPeersResponse);
  ASSERT_EQ(lists.size(), 1u);
  sender->clear();

  RequestRelays request;
  request.club = 1;
  for (int i = 0; i < 300; ++i) request.peers.push_back(V4("198.51.100.7", uint16_t(1000 + i)));
  request.peers.push_back(Member(0));
  request.peers.push_back(Member(2));
  request.peers.push_back(Member(2));
  receive(requester, request);
  std::multiset<Endpoint> relayed;
  for (const auto& d : sender->ofType(kRelay)) relayed.insert(d.to);
  EXPECT_EQ(relayed, (std::multiset<Endpoint>{Member(0), Member(2)}));
  for (const auto& r : sentAs<Relay>(kRelay)) EXPECT_EQ(r.peer, requester);

  // The same request again relays nothing more; after the list's lifetime a
  // request relays nothing at all.
  sender->clear();
  receive(requester, request);
  EXPECT_TRUE(sender->ofType(kRelay).empty());
  advance(2'100'000);
  request.peers = {Member(1)};
  receive(requester, request);
  EXPECT_TRUE(sender->ofType(kRelay).empty());
}

TEST_F(PeerClubsTest, RelaysForTheTrackerAreBoundedPerRequestAndPerSecond) {
  joinViewer(1);
  sender->clear();
  RequestRelays request;
  request.club = 1;
  // Each on an address of its own, so that no address's budget is the limit.
  for (int i = 0; i < 255; ++i)
    request.peers.push_back(Endpoint(boost::asio::ip::address_v4(0xC6120000u + uint32_t(i)), 2000));
  receive(tracker, request);
  EXPECT_EQ(sender->ofType(kRelay).size(), 32u);
  for (int i = 0; i < 40; ++i) receive(tracker, request);
  EXPECT_EQ(sender->ofType(kRelay).size(), 1024u);
  advance(1'000'000);
  receive(tracker, request);
  EXPECT_EQ(sender->ofType(kRelay).size(), 1056u);
}

// A RequestRelays may name an endpoint as often as it likes: the Relay goes
// out once per endpoint named, and to an endpoint without a connection only
// within that endpoint's budget. Requests in the tracker's name naming a
// victim 20 times, over and over, send the victim one Relay each until its
// first-contact allowance is spent, and nothing more.
TEST_F(PeerClubsTest, RequestRelaysSendsOneRelayPerEndpointNamedWithinItsBudget) {
  joinViewer(1);
  sender->clear();
  const Endpoint victim = V4("198.51.100.66", 7777);
  RequestRelays request;
  request.club = 1;
  for (int i = 0; i < 20; ++i) request.peers.push_back(victim);
  receive(tracker, request);
  EXPECT_EQ(sentTo(victim, kRelay).size(), 1u);
  for (int i = 0; i < 300; ++i) {
    advance(10'000);
    receive(tracker, request);
  }
  const size_t relayWireBytes = 8 + 28;
  EXPECT_GT(sentTo(victim, kRelay).size(), 1u);
  EXPECT_LE(sentTo(victim, kRelay).size() * relayWireBytes,
            ReplyBudget::Limits{}.firstContactBytesV4);
}

TEST_F(PeerClubsTest, RelayIsAnsweredWithOnePongPerEndpointPerSearchPeriod) {
  joinViewer(1);
  sender->clear();
  Relay relay;
  relay.club = 1;
  relay.peer = Member(1);
  receive(V4("203.0.113.9", 4000), relay);
  receive(V4("203.0.113.10", 4000), relay);
  relay.peer = Member(2);
  receive(V4("203.0.113.9", 4000), relay);
  auto pongs = sender->ofType(kPong);
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0].to, Member(1));
  EXPECT_EQ(pongs[1].to, Member(2));
  advance(800'000);
  relay.peer = Member(1);
  receive(V4("203.0.113.9", 4000), relay);
  EXPECT_EQ(sender->ofType(kPong).size(), 3u);
  // A Relay for a club the peer is not a member of gets no Pong.
  relay.club = 2;
  relay.peer = Member(5);
  receive(V4("203.0.113.9", 4000), relay);
  EXPECT_EQ(sender->ofType(kPong).size(), 3u);
}

TEST_F(PeerClubsTest, MemberWithoutConnectionsListsItselfAndANonMemberNothing) {
  joinViewer(1);
  sender->clear();
  RequestPeers request;
  request.club = 1;
  request.swarmIdPrefix = swarmPrefix4();
  receive(V4("203.0.113.9", 4000), request);
  auto responses = sentAs<RequestPeersResponse>(kRequestPeersResponse);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].peers, (EndpointList{Endpoint(boost::asio::ip::address_v4::any(), 0)}));
  request.club = 2;
  receive(V4("203.0.113.9", 4000), request);
  request.club = 1;
  request.swarmIdPrefix[0] ^= 1;
  receive(V4("203.0.113.9", 4000), request);
  EXPECT_EQ(sender->ofType(kRequestPeersResponse).size(), 1u);
}

TEST_F(PeerClubsTest, PublicRequesterGetsTheAnnouncedEndpointOfAPrivateMember) {
  joinSource();
  const Endpoint lan = V4("192.168.1.20", 4000), announced = V4("198.51.100.20", 4000);
  Receiving m = receiving(lan, 500, 1, true);
  m.peerId = announced;
  receive(lan, m);
  sender->clear();
  RequestPeers request;
  request.club = 1;
  request.swarmIdPrefix = swarmPrefix4();
  receive(V4("203.0.113.9", 4000), request);
  receive(V4("192.168.1.30", 4000), request);
  auto responses = sentAs<RequestPeersResponse>(kRequestPeersResponse);
  ASSERT_EQ(responses.size(), 2u);
  std::set<Endpoint> toPublic(responses[0].peers.begin(), responses[0].peers.end());
  std::set<Endpoint> toPrivate(responses[1].peers.begin(), responses[1].peers.end());
  EXPECT_TRUE(toPublic.count(announced));
  EXPECT_FALSE(toPublic.count(lan));
  EXPECT_TRUE(toPrivate.count(lan));
}

TEST_F(PeerClubsTest, AllPeersAnswerListsEveryClub) {
  RequestAllPeers request;
  request.swarmIdPrefix = swarmPrefix4();
  joinViewer(3);
  sender->clear();
  receive(V4("203.0.113.9", 4000), request);
  auto responses = sentAs<RequestAllPeersResponse>(kRequestAllPeersResponse);
  ASSERT_EQ(responses.size(), 1u);
  for (int c = 0; c < kClubCount; ++c) EXPECT_EQ(responses[0].peers[c].size(), c == 3 ? 1u : 0u);
}

// The peers the tracker listed are asked for their lists at the join; a
// search asks again those whose lists have not come (the request or the
// answer lost, or held back by a peer flooded with first contacts), until
// they answer or 15 s have passed.
TEST_F(PeerClubsTest, SearchesAskAgainTheListedPeersWhoseListsHaveNotCome) {
  const Endpoint answered = V4("203.0.113.71", 4000), silent = V4("203.0.113.72", 4000);
  joinViewer(1, false, {answered, silent});
  ASSERT_EQ(sentTo(answered, kRequestAllPeers).size(), 1u);
  ASSERT_EQ(sentTo(silent, kRequestAllPeers).size(), 1u);
  RequestAllPeersResponse lists;
  lists.peers[1] = {Endpoint(boost::asio::ip::address_v4::any(), 0)};
  receive(answered, lists);
  sender->clear();
  advance(800'000);  // the join's searches end; the clubs search again
  EXPECT_EQ(sentTo(silent, kRequestPeers).size(), size_t(kClubCount));
  EXPECT_TRUE(sentTo(answered, kRequestPeers).empty());
  RequestPeersResponse late;
  late.club = 2;
  late.peers = {Endpoint(boost::asio::ip::address_v4::any(), 0)};
  receive(silent, late);
  sender->clear();
  advance(800'000);
  EXPECT_TRUE(sentTo(silent, kRequestPeers).empty());
}

TEST_F(PeerClubsTest, SearchAsksAtMostTenKnownPeers) {
  joinSource();
  for (int i = 0; i < 15; ++i)
    receive(Member(i), receiving(Member(i), 600 + i, 6 + (i % 6), false));
  sender->clear();
  // The searches begun at the join end; clubs still short of in-club uploads
  // search again and ask the peers they know.
  advance(800'000);
  size_t clubZero = 0;
  for (const auto& r : sentAs<RequestPeers>(kRequestPeers)) {
    EXPECT_EQ(r.swarmIdPrefix, swarmPrefix4());
    clubZero += r.club == 0;
  }
  EXPECT_EQ(clubZero, 10u);
}

}  // namespace
}  // namespace p2p::peer_test
