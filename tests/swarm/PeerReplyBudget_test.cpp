// What a Peer sends to endpoints it has no connection with: requests that
// come with someone else's address on them (a victim's) must not make the
// Peer send the victim more than the victim's address sent, while a peer
// that is really there (joining, searching, behind a NAT) is answered as
// before.
#include "p2p/Peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/ReplyBudget.h"
#include "swarm/support/PeerWireFixture.h"

namespace p2p::peer_test {
namespace {

enum class Request { kPing, kProveIt, kRequestAllPeers, kRequestPeers, kAckRequest, kAck };

class PeerReplyBudgetTest : public PeerWireTest {
 protected:
  // Bytes sent to `to`, of every type.
  size_t bytesTo(const Endpoint& to) const {
    size_t bytes = 0;
    for (const auto& d : sender->sent())
      if (d.to == to) bytes += d.bytes.size();
    return bytes;
  }
  template <typename Message>
  size_t receiveFromVictim(const Message& m) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(Encode(m, FamilyOf(victim), bytes));
    receive(victim, m);
    return bytes.size();
  }
  // One request of the kind with the victim's address; returns its size.
  size_t requestAsVictim(Request kind) {
    switch (kind) {
      case Request::kPing: {
        Ping m;
        m.club = 1;
        return receiveFromVictim(m);
      }
      case Request::kProveIt: {
        ProveIt m;
        m.club = 1;
        m.connectionId = 5;
        return receiveFromVictim(m);
      }
      case Request::kRequestAllPeers: {
        RequestAllPeers m;
        m.swarmIdPrefix = swarmPrefix4();
        return receiveFromVictim(m);
      }
      case Request::kRequestPeers: {
        RequestPeers m;
        m.club = 1;
        m.swarmIdPrefix = swarmPrefix4();
        return receiveFromVictim(m);
      }
      case Request::kAckRequest: {
        AckRequest m;
        m.club = 1;
        m.connectionId = 5;
        m.sequenceNumber = 1;
        return receiveFromVictim(m);
      }
      case Request::kAck: {
        Ack m;
        m.connectionId = 5;
        m.receivedSet.base = 31;
        return receiveFromVictim(m);
      }
    }
    return 0;
  }
  // The source with `perClub` members in every club: three, the most it
  // keeps (so that its peer lists are long), or two, the members it feeds
  // each club to (it offers each club to two and takes no offers).
  void joinSourceWithMembers(int perClub) {
    joinSource();
    for (int i = 0; i < 6 * perClub; ++i) {
      const Endpoint member = V4("203.0.113.40", uint16_t(6000 + i));
      receive(member, receiving(member, 100 + i, 30 + i % 6, true));
    }
  }
  // A viewer of club 1 that has taken over the stream's session (so that
  // its GetHip carries the session record).
  void joinViewerWithSession() {
    joinViewer(1);
    produceChunks({"first"});
    const auto chunks = produceChunks({"second"});
    receivePayload(V4("203.0.113.20", 6100), 9, 1, chunks[0], 0);
    scheduler->runDue();
  }

  // A newcomer at `newcomer` joins through this Peer as a joining peer does:
  // it asks for the peer lists, pings every club and asks for the listed
  // members to be relayed to. The lists it got, empty when none came.
  RequestAllPeersResponse joinAs(const Endpoint& newcomer) {
    RequestAllPeers all;
    all.swarmIdPrefix = swarmPrefix4();
    receive(newcomer, all);
    const auto answers = sentTo(newcomer, kRequestAllPeersResponse);
    if (answers.empty()) return {};
    const auto lists = DecodeAs<RequestAllPeersResponse>(answers.back());
    for (uint8_t club = 0; club < 6; ++club) {
      Ping ping;
      ping.club = club;
      receive(newcomer, ping);
      RequestRelays relays;
      relays.club = club;
      for (const Endpoint& e : lists.peers[club])
        if (!e.address().is_unspecified()) relays.peers.push_back(e);
      receive(newcomer, relays);
    }
    return lists;
  }

  const Endpoint victim = V4("198.51.100.66", 7777);
};

// 10,000 requests of each kind with the victim's address as their source,
// 10 a millisecond, to a Peer that answers each: the victim gets at most as
// many bytes as were sent in its name.
TEST_F(PeerReplyBudgetTest, SpoofedRequestsSendTheVictimNoMoreBytesThanTheyCarried) {
  struct Case {
    const char* name;
    bool source;  // the Peer is the source, else a viewer of club 1 with a session
    Request request;
  };
  const std::vector<Case> cases = {
      {"Ping to the source", true, Request::kPing},
      {"Ping to a viewer", false, Request::kPing},
      {"ProveIt to a viewer with a session", false, Request::kProveIt},
      {"RequestAllPeers to the source", true, Request::kRequestAllPeers},
      {"RequestPeers to a viewer", false, Request::kRequestPeers},
      {"AckRequest for no download", false, Request::kAckRequest},
      {"Ack for no upload", true, Request::kAck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reseed(kSeed);
    if (c.source)
      joinSourceWithMembers(3);
    else
      joinViewerWithSession();
    sender->clear();
    size_t received = 0;
    for (int i = 0; i < 10'000; ++i) {
      received += requestAsVictim(c.request);
      if (i % 10 == 9) advance(1000);
    }
    EXPECT_GT(bytesTo(victim), 0u);  // a first contact is answered
    EXPECT_LE(bytesTo(victim), received);
  }
}

// A peer that has just joined asks the source for its peer lists and pings
// it for every club; the members it pings are asked to relay. All of that is
// answered in full (its own bytes pay for the Pongs the Relays bring it),
// and so is a member's Pong to a peer it has never heard from, named in a
// connected peer's Relay (it opens the member's NAT towards that peer).
TEST_F(PeerReplyBudgetTest, AJoiningPeerIsAnsweredInFull) {
  joinSourceWithMembers(2);
  sender->clear();
  const Endpoint newcomer = V4("198.51.100.77", 5000);
  const auto lists = joinAs(newcomer);
  ASSERT_EQ(sentTo(newcomer, kRequestAllPeersResponse).size(), 1u);
  for (uint8_t club = 0; club < 6; ++club)
    EXPECT_EQ(lists.peers[club].size(), 3u) << "club " << int(club);  // 2 members and itself
  EXPECT_EQ(sentTo(newcomer, kPong).size(), 6u);
  EXPECT_EQ(sender->ofType(kRelay).size(), 12u);
  EXPECT_EQ(peer->answersWithheld(), 0u);
  EXPECT_EQ(peer->relaysUnpaid(), 0u);

  // The source is also a member that gets Relays naming peers behind NATs.
  for (uint16_t port = 1; port <= 6; ++port) {
    const Endpoint behindNat = V4("198.51.100.80", port);
    Relay relay;
    relay.club = uint8_t(port % 6);
    relay.peer = behindNat;
    receive(V4("203.0.113.40", 6000), relay);
    EXPECT_EQ(sentTo(behindNat, kPong).size(), 1u) << port;
  }
}

// Twenty peers behind one address (a household, an office, a carrier's NAT)
// join at once: each asks the source for its peer lists, pings it for every
// club and asks it to relay. Each is answered in full: their own requests pay
// for the answers, and the first-contact allowance covers the lists.
TEST_F(PeerReplyBudgetTest, TwentyPeersBehindOneAddressAreAnsweredInFull) {
  joinSourceWithMembers(2);
  sender->clear();
  for (uint16_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const Endpoint newcomer = V4("198.51.100.77", uint16_t(5000 + i));
    joinAs(newcomer);
    EXPECT_EQ(sentTo(newcomer, kRequestAllPeersResponse).size(), 1u);
    EXPECT_EQ(sentTo(newcomer, kPong).size(), 6u);
    advance(50'000);
  }
  EXPECT_EQ(sender->ofType(kRelay).size(), 20u * 12u);
  EXPECT_EQ(peer->answersWithheld(), 0u);
}

// A member that another peer keeps searching through (every 800 ms it pings
// the member and has the peer that listed it relay a Ping back), without the
// two ever connecting, answers each of its searches, for as long as it
// searches: each Ping pays for its Pong.
TEST_F(PeerReplyBudgetTest, ASearcherOnAnAddressOfItsOwnIsAnsweredForAsLongAsItSearches) {
  joinViewer(1);
  sender->clear();
  const Endpoint searcher = V4("198.51.100.30", 6000), lister = V4("203.0.113.9", 4000);
  Ping ping;
  ping.club = 1;
  Relay relay;
  relay.club = 1;
  relay.peer = searcher;
  const int searches = 750;  // ten minutes
  for (int i = 0; i < searches; ++i) {
    receive(searcher, ping);
    advance(20'000);
    receive(lister, relay);
    advance(780'000);
  }
  // One Pong a search, never a second for the Relay of the same search. A
  // Relay alone, as when the Ping did not pass the member's NAT, is answered.
  EXPECT_EQ(sentTo(searcher, kPong).size(), size_t(searches));
  receive(lister, relay);
  EXPECT_EQ(sentTo(searcher, kPong).size(), size_t(searches) + 1);
}

// Spoofed Pings from a new address each, at twice the process-wide cap: a
// peer that talks to this one again (a joining peer from its second datagram
// on), a peer the tracker listed and a connected peer are answered in full
// all along; the flood gets its share of the cap and no more.
TEST_F(PeerReplyBudgetTest, AFloodOfFirstContactsHoldsBackNoPeerThatTalksToThisOneAgain) {
  const Endpoint listed = V4("198.51.100.40", 4000);
  joinViewer(1, false, {listed});
  const Endpoint uploader = V4("203.0.113.20", 6100);
  connectUploader(uploader, 1);
  ASSERT_EQ(sentTo(uploader, kReceiving).size(), 1u);
  sender->clear();
  const Endpoint joiner = V4("198.51.100.77", 5000);
  const ReplyBudget::Limits limits;
  Ping ping;
  ping.club = 1;
  uint32_t spoofed = 0x0A010000u;  // 10.1.0.0 on: not the tracker's address
  size_t asked = 0;
  for (int ms = 0; ms < 3000; ++ms) {
    for (size_t i = 0; i < 2 * limits.answersPerSecond / 1000; ++i) {
      const Endpoint e(boost::asio::ip::address_v4(spoofed++), 5000);
      receive(e, ping);
    }
    // The three ask once every 100 ms, from half a second into the flood on,
    // when the first contacts have taken their share of the second.
    if (ms >= 500 && ms % 100 == 0) {
      for (const Endpoint& e : {joiner, listed, uploader}) receive(e, ping);
      ++asked;
    }
    advance(1000);
  }
  // The joiner's first Ping came when first contacts had taken their share.
  const size_t joinerPongs = sentTo(joiner, kPong).size();
  EXPECT_GE(joinerPongs, asked - 1);
  EXPECT_EQ(sentTo(listed, kPong).size(), asked);
  EXPECT_EQ(sentTo(uploader, kPong).size(), asked);
  const size_t floodAnswered = sender->ofType(kPong).size() - joinerPongs - 2 * asked;
  EXPECT_LE(floodAnswered, 3 * limits.firstContactAnswersPerSecond);
  EXPECT_GT(floodAnswered, 0u);
}

// A Relay vouches for nobody: the address it names stays a first contact,
// whose answers share the first-contact part of the cap, while an address
// the tracker listed is a returning one. (A Relay that made its address
// returning let a stranger's datagrams, relayed by a peer it asked for lists,
// take an address of its choosing out of the first contacts' share.)
TEST_F(PeerReplyBudgetTest, ARelayDoesNotVouchForTheAddressItNames) {
  const Endpoint listed = V4("198.51.100.40", 4000);
  joinViewer(1, false, {listed});
  const Endpoint uploader = V4("203.0.113.20", 6100);
  connectUploader(uploader, 1);
  const Endpoint named = V4("198.51.100.77", 5000);
  Relay relay;
  relay.club = 1;
  relay.peer = named;
  receive(uploader, relay);
  ASSERT_EQ(sentTo(named, kPong).size(), 1u);
  advance(1'000'000);
  // First contacts take their whole share of this second.
  Ping ping;
  ping.club = 1;
  const ReplyBudget::Limits limits;
  for (uint32_t i = 0; i < limits.firstContactAnswersPerSecond + 100; ++i)
    receive(Endpoint(boost::asio::ip::address_v4(0x0A010000u + i), 5000), ping);
  sender->clear();
  receive(named, ping);
  receive(listed, ping);
  EXPECT_TRUE(sentTo(named, kPong).empty());
  EXPECT_EQ(sentTo(listed, kPong).size(), 1u);
}

// The peers at the other end of a connection have proved their address:
// they are answered whatever they ask, beyond any budget.
TEST_F(PeerReplyBudgetTest, PeersWithAConnectionAreAnsweredBeyondTheBudget) {
  joinSource();
  const Endpoint downloader = V4("203.0.113.40", 6000);
  receive(downloader, receiving(downloader, 100, 31, true));
  sender->clear();
  Ping ping;
  ping.club = 1;
  for (int i = 0; i < 500; ++i) receive(downloader, ping);
  EXPECT_EQ(sentTo(downloader, kPong).size(), 500u);
  EXPECT_EQ(peer->answersWithheld(), 0u);
}

}  // namespace
}  // namespace p2p::peer_test
