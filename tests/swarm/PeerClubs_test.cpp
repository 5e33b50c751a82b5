#include "p2p/Peer.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "p2p/ReplyBudget.h"
#include "swarm/support/PeerWireFixture.h"

namespace p2p::peer_test {
namespace {

using PeerClubsTest = PeerWireTest;

Endpoint Member(int i) { return V4("203.0.113.60", uint16_t(2000 + i)); }

TEST_F(PeerClubsTest, ListEntriesArePingedOnceAndTheResponderIsAskedToRelay) {
  const Endpoint responder = V4("203.0.113.9", 4000), secondResponder = V4("203.0.113.10", 4000);
  joinViewer(1, false, {responder, secondResponder});  // every club's search is running now
  sender->clear();
  RequestPeersResponse list;
  list.club = 1;
  list.peers = {Endpoint(boost::asio::ip::address_v4::any(), 0), Member(1), Member(2), Member(1),
                self};
  receive(responder, list);
  // A second responder naming one of them again.
  RequestPeersResponse second;
  second.club = 1;
  second.peers = {Member(2), Member(3)};
  receive(secondResponder, second);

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
  joinViewer(1, false, {V4("203.0.113.9", 4000)});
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
  joinViewer(1, false, {V4("203.0.113.9", 4000)});
  sender->clear();
  RequestPeersResponse list;
  list.club = 1;
  // Each on an address of its own, so that no address's budget is the limit.
  for (int i = 0; i < 300; ++i)
    list.peers.push_back(Endpoint(boost::asio::ip::address_v4(0xC6120000u + uint32_t(i)), 2000));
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

// Relays go out at most 1,024 a second, however many requesters were given
// lists (each on an address of its own that paid for its Pongs).
TEST_F(PeerClubsTest, RelaysAreBoundedPerSecond) {
  joinSource();
  for (int i = 0; i < 18; ++i) receive(Member(i), receiving(Member(i), 900 + i, 30 + i % 6, true));
  RequestAllPeers ask;
  ask.swarmIdPrefix = swarmPrefix4();
  auto requester = [](int i) {
    return Endpoint(boost::asio::ip::address_v4(0xC6120000u + i), 2000);
  };
  auto askAndRelay = [&](int i) {
    receive(requester(i), ask);
    RequestRelays relays;
    relays.club = 1;
    for (int m = 0; m < 18; ++m) relays.peers.push_back(Member(m));
    // Names of endpoints it was not given: no Relay, but bytes that pay.
    for (int pad = 0; pad < 200; ++pad) relays.peers.push_back(V4("198.51.100.1", uint16_t(pad)));
    receive(requester(i), relays);
  };
  sender->clear();
  for (int i = 0; i < 60; ++i) askAndRelay(i);
  EXPECT_EQ(sender->ofType(kRelay).size(), 1024u);
  advance(1'000'000);
  askAndRelay(60);
  EXPECT_EQ(sender->ofType(kRelay).size(), 1024u + 18);
}

// The tracker asks a peer for nothing outside its own exchange: whatever
// comes with its endpoint on it, or names it, was sent by someone else. A
// RequestRelays with the tracker's endpoint relays nothing, and neither a
// Relay naming the tracker nor a Ping in its name is answered; a list naming
// it pings it not.
TEST_F(PeerClubsTest, NothingIsSentToTheTrackersEndpointForOthersDatagrams) {
  const Endpoint responder = V4("203.0.113.9", 4000), uploader = V4("203.0.113.20", 6100);
  joinViewer(1, false, {responder});
  connectUploader(uploader, 1);  // a connection, whose Relays are answered
  sender->clear();

  RequestRelays relays;
  relays.club = 1;
  for (int i = 0; i < 32; ++i)
    relays.peers.push_back(Endpoint(boost::asio::ip::address_v4(0xC6120000u + uint32_t(i)), 2000));
  receive(tracker, relays);
  Relay relay;
  relay.club = 1;
  relay.peer = tracker;
  receive(uploader, relay);
  Ping ping;
  ping.club = 1;
  receive(tracker, ping);
  RequestPeersResponse list;
  list.club = 1;
  list.peers = {tracker, Member(1)};
  receive(responder, list);

  EXPECT_TRUE(sender->ofType(kRelay).empty());
  EXPECT_TRUE(sentTo(tracker, kPong).empty());
  EXPECT_TRUE(sentTo(tracker, kPing).empty());
  auto requests = sentAs<RequestRelays>(kRequestRelays);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].peers, (EndpointList{Member(1)}));
}

// A member answers a Relay from a connected peer (which relays only for
// searchers it gave a list and that paid it for the Pong) within the named
// endpoint's budget, its first-contact allowance included: the Pong opens
// the member's NAT towards a searcher whose Ping could not pass it. Each
// endpoint once per search period; a Relay for a club the peer is not a
// member of gets none.
TEST_F(PeerClubsTest, RelayIsAnsweredWithOnePongPerEndpointPerSearchPeriod) {
  joinViewer(1);
  const Endpoint relayers[] = {V4("203.0.113.9", 4000), V4("203.0.113.10", 4000)};
  for (const Endpoint& e : relayers) connectUploader(e, 1);
  sender->clear();
  Relay relay;
  relay.club = 1;
  relay.peer = Member(1);
  receive(relayers[0], relay);
  receive(relayers[1], relay);
  relay.peer = Member(2);
  receive(relayers[0], relay);
  auto pongs = sender->ofType(kPong);
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0].to, Member(1));
  EXPECT_EQ(pongs[1].to, Member(2));
  advance(800'000);
  relay.peer = Member(1);
  receive(relayers[0], relay);
  EXPECT_EQ(sender->ofType(kPong).size(), 3u);
  // A Relay for a club the peer is not a member of gets no Pong.
  relay.club = 2;
  relay.peer = Member(5);
  receive(relayers[0], relay);
  EXPECT_EQ(sender->ofType(kPong).size(), 3u);
}

// A Relay from a peer without a connection could come from anyone: it is
// answered only with what the named address's own datagrams paid for here,
// so a stranger's Relays spend no allowance of a victim that sent nothing.
TEST_F(PeerClubsTest, ARelayFromAStrangerSpendsOnlyWhatTheNamedAddressEarned) {
  joinViewer(1);
  sender->clear();
  const Endpoint stranger = V4("203.0.113.9", 4000);
  const Endpoint silent = V4("198.51.100.66", 7777), talking = V4("198.51.100.67", 7777);
  RequestPeers ask;  // for a club the viewer holds nothing of: not answered
  ask.club = 3;
  ask.swarmIdPrefix = swarmPrefix4();
  receive(talking, ask);
  ASSERT_TRUE(sender->sent().empty());
  Relay relay;
  relay.club = 1;
  for (int period = 0; period < 20; ++period) {
    for (const Endpoint& named : {silent, talking}) {
      relay.peer = named;
      receive(stranger, relay);
    }
    advance(800'000);
  }
  EXPECT_TRUE(sentTo(silent, kPong).empty());
  // Three times its 34 wire bytes pay for one 61-byte Pong.
  EXPECT_EQ(sentTo(talking, kPong).size(), 1u);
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

// A peer list makes the Peer ping every endpoint on it. Only a list its
// running search asked for is acted on, once per peer asked: a list from
// anyone else (whoever's address is on it), from another port of an asked
// peer, a second list from the same peer, or one after its search ended
// pings nobody and asks nobody to relay.
TEST_F(PeerClubsTest, ListsAreActedOnOnlyFromPeersTheSearchAskedOncePerSearch) {
  const Endpoint asked = V4("203.0.113.71", 4000);
  joinViewer(1, false, {asked});
  ASSERT_EQ(sentTo(asked, kRequestAllPeers).size(), 1u);
  sender->clear();
  uint32_t next = 0xC6130000u;
  auto fresh = [&next](int n) {
    EndpointList list;
    for (int i = 0; i < n; ++i) list.push_back(Endpoint(boost::asio::ip::address_v4(next++), 2000));
    return list;
  };
  RequestAllPeersResponse all;
  for (auto& club : all.peers) club = fresh(20);
  receive(V4("203.0.113.9", 4000), all);
  RequestPeersResponse one;
  one.club = 1;
  one.peers = fresh(20);
  receive(V4("203.0.113.9", 4000), one);
  receive(V4("203.0.113.71", 4001), one);
  EXPECT_TRUE(sender->sent().empty());

  one.peers = fresh(3);
  receive(asked, one);
  EXPECT_EQ(sender->ofType(kPing).size(), 3u);
  EXPECT_EQ(sender->ofType(kRequestRelays).size(), 1u);
  one.peers = fresh(3);
  receive(asked, one);
  for (auto& club : all.peers) club = fresh(2);
  receive(asked, all);  // the other clubs' lists were asked for: taken once
  EXPECT_EQ(sender->ofType(kPing).size(), 3u + 5 * 2);
  receive(asked, all);
  EXPECT_EQ(sender->ofType(kPing).size(), 3u + 5 * 2);

  // The next searches did not ask it again (its lists came).
  advance(800'000);
  sender->clear();
  receive(asked, all);
  EXPECT_TRUE(sender->ofType(kPing).empty());
  EXPECT_EQ(peer->listsIgnored(), 6u);
}

// The ways a search asks for lists: the tracker's list (RequestAllPeers at
// the join answer), the search's own RequestPeers to the peers it knows, and
// a local announcement heard (RequestAllPeers to its sender). Each list so
// asked for is acted on.
TEST_F(PeerClubsTest, ListsAskedForInEachWayAreActedOn) {
  const Endpoint member = V4("198.51.100.30", 5000);
  enum class Way { kTrackersList, kRequestPeers, kLocalAnnouncement };
  const std::pair<Way, const char*> ways[] = {
      {Way::kTrackersList, "the tracker's list"},
      {Way::kRequestPeers, "a search's RequestPeers to a peer it knows"},
      {Way::kLocalAnnouncement, "a local announcement"}};
  for (const auto& [way, name] : ways) {
    SCOPED_TRACE(name);
    reseed(kSeed);
    Endpoint asked;
    switch (way) {
      case Way::kTrackersList:
        asked = V4("203.0.113.71", 4000);
        joinViewer(1, false, {asked});
        break;
      case Way::kRequestPeers:
        joinViewer(1);
        asked = V4("203.0.113.20", 6100);
        connectUploader(asked, 1);  // a peer the Peer knows
        advance(800'000);           // the next searches ask the peers it knows
        EXPECT_FALSE(sentTo(asked, kRequestPeers).empty());
        break;
      case Way::kLocalAnnouncement: {
        peer->initAsViewer(key.publicKeyData());
        peer->setLocalEndpoint(V4("239.255.0.1", 61616));
        join(1, {});
        asked = V4("192.168.1.40", 4000);
        LocalAnnouncement heard;
        heard.peerId = V4("203.0.113.40", 4000);
        heard.swarmId = swarmId();
        receive(asked, heard);
        EXPECT_EQ(sentTo(asked, kRequestAllPeers).size(), 1u);
        break;
      }
    }
    sender->clear();
    RequestPeersResponse list;
    list.club = 1;
    list.peers = {member};
    receive(asked, list);
    EXPECT_EQ(sentTo(member, kPing).size(), 1u);
    EXPECT_EQ(peer->listsIgnored(), 0u);
  }
}

// The Pings a list causes go within the budget of the address they go to: a
// list naming 681 ports of one host that has sent nothing sends that host no
// more than its first-contact allowance, and each endpoint once per search.
TEST_F(PeerClubsTest, PingsALongListCausesStayWithinTheBudgetOfTheirAddress) {
  const Endpoint asked = V4("203.0.113.71", 4000);
  joinViewer(1, false, {asked});
  sender->clear();
  const Endpoint host = V4("198.51.100.99", 0);
  RequestAllPeersResponse all;
  uint16_t port = 20000;
  for (int c = 0; c < kClubCount; ++c)
    for (int i = 0; i < (c < 3 ? 114 : 113); ++i)
      all.peers[c].push_back(Endpoint(host.address(), port++));
  receive(asked, all);
  size_t wire = 0;
  for (const auto& d : sender->ofType(kPing))
    if (d.to.address() == host.address()) wire += d.bytes.size() + 28;
  EXPECT_GT(wire, 0u);
  EXPECT_LE(wire, ReplyBudget::Limits{}.firstContactBytesV4);
}

// A peer that gives a stranger its lists and is then asked to relay Pings to
// the members on them charges the requester for the Pongs those Relays will
// bring it: what one spoofed pair of datagrams brings its victim (the list
// and the members' Pongs) stays within three times their bytes.
TEST_F(PeerClubsTest, RelaysGoOnlyAsFarAsTheRequesterPaidForTheirPongs) {
  joinSource();
  // Seven members: three of club 1, three of club 2, one of club 3.
  const int clubOf[] = {1, 1, 1, 2, 2, 2, 3};
  for (int i = 0; i < 7; ++i)
    receive(Member(i), receiving(Member(i), 900 + i, 30 + clubOf[i], true));
  sender->clear();
  const Endpoint victim = V4("198.51.100.66", 7777);
  RequestAllPeers ask;
  ask.swarmIdPrefix = swarmPrefix4();
  receive(victim, ask);
  RequestRelays relays;
  relays.club = 1;
  for (int i = 0; i < 7; ++i) relays.peers.push_back(Member(i));
  receive(victim, relays);
  const size_t in = (5 + 28) + (2 + 7 * 6 + 28);
  size_t out = 0;
  for (const auto& d : sender->sent())
    if (d.to == victim) out += d.bytes.size() + 28;
  const size_t relayed = sender->ofType(kRelay).size();
  EXPECT_GT(relayed, 0u);
  EXPECT_LE(out + relayed * (33 + 28), 3 * in);
  EXPECT_EQ(peer->relaysUnpaid(), 7 - relayed);

  // A connected requester has proved its address: it pays nothing.
  const Endpoint connected = V4("203.0.113.90", 5000);
  receive(connected, receiving(connected, 990, 34, false));
  receive(connected, ask);
  sender->clear();
  receive(connected, relays);
  EXPECT_EQ(sender->ofType(kRelay).size(), 7u);
}

// The lists given are remembered for 2 s, for at most 256 requesters of
// each kind: a flood of requests from unproved addresses pushes out the
// oldest of them, so the newest requester (a newcomer) can still have its
// Pings relayed, and it never pushes out a connected requester.
TEST_F(PeerClubsTest, ListsGivenMakeRoomForNewRequestersButKeepConnectedOnes) {
  joinSource();
  for (int i = 0; i < 6; ++i) receive(Member(i), receiving(Member(i), 900 + i, 30 + i, true));
  const Endpoint connected = V4("203.0.113.90", 5000);
  receive(connected, receiving(connected, 990, 34, false));
  RequestAllPeers ask;
  ask.swarmIdPrefix = swarmPrefix4();
  receive(connected, ask);
  for (uint32_t i = 0; i < 600; ++i) {
    receive(Endpoint(boost::asio::ip::address_v4(0x0A010000u + i), 5000), ask);
    advance(1000);
  }
  const Endpoint newcomer = V4("198.51.100.77", 5000);
  receive(newcomer, ask);
  ASSERT_EQ(sentTo(newcomer, kRequestAllPeersResponse).size(), 1u);
  sender->clear();
  RequestRelays relays;
  relays.club = 0;
  relays.peers = {Member(0)};
  receive(newcomer, relays);
  EXPECT_EQ(sender->ofType(kRelay).size(), 1u);
  relays.peers = {Member(1)};
  receive(connected, relays);
  EXPECT_EQ(sender->ofType(kRelay).size(), 2u);
}

}  // namespace
}  // namespace p2p::peer_test
