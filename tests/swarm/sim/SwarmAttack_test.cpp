// A hostile host on the network of a running swarm: it learns the
// connection messages peers exchange (Acks, AckRequests, Payloads,
// NotUploading, NotReceiving) and sends them back to their destinations,
// from its own address or with their original sender's address forged,
// replayed as they were or with bits flipped, thousands of them. None of them
// may make a viewer stop delivering or skip.
#include "swarm_sim/SimSwarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "p2p/SwarmHealth.h"
#include "p2p/WireFormat.h"

namespace varno::sim {
namespace {

constexpr int64_t kAttackSecond = 1'000'000;

// The swarm under attack: 1 Mbit/s of 1000-byte messages, 20 +- 5 ms a
// link, one simulation thread (the tests' observers keep one record for
// every node).
SwarmConfig AttackedSwarm(size_t viewers, uint64_t seed) {
  SwarmConfig config;
  config.viewers = viewers;
  config.seed = seed;
  config.bitrate = 1'000'000;
  config.messageBytes = 1000;
  config.link.delayUs = 20'000;
  config.link.jitterUs = 5'000;
  config.threads = 1;
  return config;
}

struct CapturedDatagram {
  int to = -1;
  std::vector<uint8_t> bytes;
  int from = -1;
};

// The bytes of a captured connection message an attacker changes while
// keeping its type and connection id (so that it still names a live
// connection): the counters, times, session tags and received sets.
std::pair<size_t, size_t> MutableRangeOf(const std::vector<uint8_t>& d) {
  switch (d[0]) {
    case p2p::kAck:
      return {5, d.size()};
    case p2p::kAckRequest:
      return {6, d.size()};
    case p2p::kPayload:
      return {9, 13};  // the send counter (the chunk is signed)
    case p2p::kNotUploading:
      return {6, d.size()};
    case p2p::kPong:
      return {6, d.size()};  // the announced endpoint, the clock and the cookie
    default:
      return {0, 0};
  }
}

TEST(SwarmAttackSimTest, ReplayedAndBitFlippedConnectionMessagesFromAnotherHostStopNoViewer) {
  p2p::ResetSwarmHealthForTesting();
  SimSwarm swarm(AttackedSwarm(8, 31));
  const int attacker = swarm.network().addNode(SimEndpoint(240));

  std::vector<CapturedDatagram> captured;
  const int trackerNode = swarm.network().nodeOf(swarm.tracker().endpoint());
  swarm.network().setObserver([&](int from, int to, const uint8_t* data, size_t length) {
    if (from == attacker || from == trackerNode || to == trackerNode || length == 0) return;
    const uint8_t type = data[0];
    if (type != p2p::kAck && type != p2p::kAckRequest && type != p2p::kPayload &&
        type != p2p::kNotUploading && type != p2p::kNotReceiving)
      return;
    // The most recent ones: they name connections that are still open.
    if (captured.size() == 4'000) captured.erase(captured.begin(), captured.begin() + 1'000);
    captured.push_back({to, std::vector<uint8_t>(data, data + length)});
  });
  swarm.start();
  swarm.runUntil(8 * kAttackSecond);
  ASSERT_GT(captured.size(), 1000u);
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    ASSERT_TRUE(swarm.recorder(i).started())
        << "viewer " << i << " delivered nothing before the attack";

  // Ten seconds of attack, one datagram every millisecond: six seconds of
  // replays and bit flips of every kind captured, then four of the Acks
  // that stopped viewers for good.
  std::mt19937_64 random(7);
  std::vector<uint64_t> deliveredBefore;
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    deliveredBefore.push_back(swarm.recorder(i).deliveries);
  // The attacker keeps listening: every 100 ms it draws from what it has
  // captured most recently.
  size_t sent = 0;
  for (int64_t slice = 8 * kAttackSecond; slice < 18 * kAttackSecond; slice += 100'000) {
    const size_t pool = captured.size();
    for (int64_t t = slice; t < slice + 100'000; t += 1000) {
      CapturedDatagram d = captured[random() % pool];
      const double kind =
          t >= 14 * kAttackSecond ? 0 : std::uniform_real_distribution<double>(0.3, 1)(random);
      if (kind < 0.3) {
        // The datagram that stopped viewers for good: an Ack for a live
        // upload that claims a counter beyond any the downloader will send
        // (top bit set) and a newer session (a tag byte raised). Taken from
        // its uploader, it made the uploader ignore every later genuine Ack
        // and send nothing more on the connection, while the downloader,
        // still answered with AckRequests, kept waiting on it.
        while (d.bytes[0] != p2p::kAck) d = captured[random() % pool];
        d.bytes[5] ^= 0x80;
        d.bytes[9 + random() % 6] = 0xFF;
      } else if (kind < 0.6) {
        // Bits flipped in the fields after the connection id.
        auto [first, end] = MutableRangeOf(d.bytes);
        if (first < end) {
          for (int flips = 1 + int(random() % 4); flips > 0; --flips)
            d.bytes[first + random() % (end - first)] ^= uint8_t(1u << (random() % 8));
        }
      } else if (kind < 0.8) {
        // Bits flipped anywhere.
        for (int flips = 1 + int(random() % 8); flips > 0; --flips)
          d.bytes[random() % d.bytes.size()] ^= uint8_t(1u << (random() % 8));
      }  // else: replayed as it was
      const Endpoint to = swarm.network().endpointOf(d.to);
      swarm.queue().atLane(swarm.network().laneOf(attacker), t,
                           [&swarm, attacker, to, bytes = d.bytes] {
                             swarm.network().send(attacker, to, bytes.data(), bytes.size());
                           });
      ++sent;
    }
    swarm.runUntil(slice + 100'000);
  }
  swarm.runUntil(40 * kAttackSecond);
  EXPECT_EQ(sent, 10'000u);
  EXPECT_EQ(swarm.network().stats(attacker).datagramsSent, 10'000u);

  // Every viewer delivered everything the source sent until 2 s before the
  // end, in order and without skipping over anything.
  const int64_t lastExpected = swarm.lastSentAtOrBefore(swarm.now() - 2 * kAttackSecond);
  for (size_t i = 0; i < swarm.viewerCount(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const ViewerRecorder& r = swarm.recorder(i);
    EXPECT_GT(r.deliveries, deliveredBefore[i]);
    EXPECT_GE(int64_t(r.lastK), lastExpected) << "stopped delivering at " << r.lastK;
    EXPECT_EQ(r.missing, 0u);
    EXPECT_EQ(r.skips, 0u);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_EQ(r.malformed, 0u);
  }
}

// The same host on the path between the peers, where it can put any
// sender's address on a datagram: each copy reaches its destination as if
// its original sender had sent it. A copy with the original bytes is the
// genuine message again; one with other bytes (counters, times, the received
// set, a Pong's endpoint or cookie) must not end a connection, stop an
// upload or make a viewer wait on a peer that was never there.
TEST(SwarmAttackSimTest, CopiesOfConnectionMessagesInTheirSendersNameStopNoViewer) {
  p2p::ResetSwarmHealthForTesting();
  SimSwarm swarm(AttackedSwarm(8, 37));
  const int attacker = swarm.network().addNode(SimEndpoint(240));

  std::vector<CapturedDatagram> captured, pongs;
  const int trackerNode = swarm.network().nodeOf(swarm.tracker().endpoint());
  swarm.network().setObserver([&](int from, int to, const uint8_t* data, size_t length) {
    if (from == attacker || from == trackerNode || to == trackerNode || length == 0) return;
    const uint8_t type = data[0];
    if (type == p2p::kPong) {
      if (pongs.size() < 1'000)
        pongs.push_back({to, std::vector<uint8_t>(data, data + length), from});
      return;
    }
    if (type != p2p::kAck && type != p2p::kAckRequest && type != p2p::kPayload &&
        type != p2p::kNotUploading && type != p2p::kNotReceiving)
      return;
    if (captured.size() == 4'000) captured.erase(captured.begin(), captured.begin() + 1'000);
    captured.push_back({to, std::vector<uint8_t>(data, data + length), from});
  });
  swarm.start();
  swarm.runUntil(8 * kAttackSecond);
  ASSERT_GT(captured.size(), 1000u);
  ASSERT_FALSE(pongs.empty());
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    ASSERT_TRUE(swarm.recorder(i).started())
        << "viewer " << i << " delivered nothing before the attack";

  std::mt19937_64 random(11);
  size_t sent = 0;
  for (int64_t slice = 8 * kAttackSecond; slice < 18 * kAttackSecond; slice += 100'000) {
    const size_t pool = captured.size();
    for (int64_t t = slice; t < slice + 100'000; t += 1000) {
      const double kind = std::uniform_real_distribution<double>(0, 1)(random);
      CapturedDatagram d = kind < 0.1 ? pongs[random() % pongs.size()] : captured[random() % pool];
      if (kind < 0.1 || kind < 0.5) {
        // Bits flipped in the fields after the connection id (a Pong's
        // endpoint, clock and cookie).
        auto [first, end] = MutableRangeOf(d.bytes);
        if (first < end) {
          for (int flips = 1 + int(random() % 4); flips > 0; --flips)
            d.bytes[first + random() % (end - first)] ^= uint8_t(1u << (random() % 8));
        }
      } else if (kind < 0.65) {
        // An Ack that claims a counter beyond any the downloader sent.
        while (d.bytes[0] != p2p::kAck) d = captured[random() % pool];
        d.bytes[5] ^= 0x80;
      } else if (kind < 0.8) {
        // Bits flipped anywhere but the type.
        for (int flips = 1 + int(random() % 8); flips > 0; --flips)
          d.bytes[1 + random() % (d.bytes.size() - 1)] ^= uint8_t(1u << (random() % 8));
      }  // else: replayed as it was
      const Endpoint to = swarm.network().endpointOf(d.to);
      swarm.queue().atLane(swarm.network().laneOf(attacker), t,
                           [&swarm, attacker, shownAs = d.from, to, bytes = d.bytes] {
                             swarm.network().sendAs(attacker, shownAs, to, bytes.data(),
                                                    bytes.size());
                           });
      ++sent;
    }
    swarm.runUntil(slice + 100'000);
  }
  swarm.runUntil(30 * kAttackSecond);
  EXPECT_EQ(sent, 10'000u);
  EXPECT_EQ(swarm.network().stats(attacker).datagramsSent, 10'000u);

  const int64_t lastExpected = swarm.lastSentAtOrBefore(swarm.now() - 2 * kAttackSecond);
  for (size_t i = 0; i < swarm.viewerCount(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const ViewerRecorder& r = swarm.recorder(i);
    EXPECT_GE(int64_t(r.lastK), lastExpected) << "stopped delivering at " << r.lastK;
    EXPECT_EQ(r.missing, 0u);
    EXPECT_EQ(r.skips, 0u);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_EQ(r.malformed, 0u);
  }
}

// A relay fan-out in a victim's name: every search period an attacker asks
// a viewer for its peer lists with the victim's address on the request, and
// then, in the victim's name again, asks it to relay Pings to the fellow
// members of its club on them. Each member answers the victim with a Pong it
// never asked for. The viewer charges the victim's address for those Pongs:
// in all, the victim gets at most three times what was sent in its name
// (before, the members spent their own first-contact allowances for the
// victim, each up to 1 KiB, and the victim got about five times).
TEST(SwarmAttackSimTest, ARelayFanOutBringsTheVictimAtMostThreeTimesWhatWasSentInItsName) {
  p2p::ResetSwarmHealthForTesting();
  SimSwarm swarm(AttackedSwarm(48, 41));
  const int attacker = swarm.network().addNode(SimEndpoint(240));
  const int victim = swarm.network().addNode(SimEndpoint(241));

  // What reaches the victim, as it travels, and the peer lists that reach
  // the victim or the attacker.
  size_t received = 0;
  std::set<int> pongSenders;
  std::map<int, p2p::RequestAllPeersResponse> lists;  // by the node that gave it
  swarm.network().setObserver([&](int from, int to, const uint8_t* data, size_t length) {
    if (length == 0 || (to != victim && to != attacker)) return;
    if (to == victim) received += length + 28;
    if (to == victim && data[0] == p2p::kPong) pongSenders.insert(from);
    p2p::RequestAllPeersResponse list;
    if (data[0] == p2p::kRequestAllPeersResponse &&
        p2p::Decode(data, length, p2p::AddressFamily::kV4, list))
      lists[from] = list;
  });
  swarm.start();
  swarm.runUntil(8 * kAttackSecond);
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    ASSERT_TRUE(swarm.recorder(i).started()) << "viewer " << i << " delivered nothing";

  p2p::RequestAllPeers ask;
  std::copy(swarm.source().swarmId(), swarm.source().swarmId() + 4, ask.swarmIdPrefix.begin());
  std::vector<uint8_t> askBytes;
  ASSERT_TRUE(p2p::Encode(ask, p2p::AddressFamily::kV4, askBytes));
  // The attacker asks every viewer from its own address and picks the one
  // that lists the most fellow members of its club.
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    swarm.network().send(attacker, swarm.network().endpointOf(swarm.viewerNode(i)), askBytes.data(),
                         askBytes.size());
  swarm.runUntil(8 * kAttackSecond + 200'000);
  size_t target = 0, most = 0;
  auto fellows = [&](size_t viewer) {
    p2p::RequestRelays relays;
    const int node = swarm.viewerNode(viewer);
    relays.club = uint8_t(swarm.viewer(viewer).clubOf());
    for (const Endpoint& e : lists[node].peers[relays.club])
      if (!e.address().is_unspecified()) relays.peers.push_back(e);
    return relays;
  };
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    if (fellows(i).peers.size() > most) most = fellows(i).peers.size(), target = i;
  const Endpoint targetAt = swarm.network().endpointOf(swarm.viewerNode(target));

  size_t inItsName = 0;
  auto sendAsVictim = [&](int64_t at, const std::vector<uint8_t>& bytes) {
    inItsName += bytes.size() + 28;
    swarm.queue().atLane(
        swarm.network().laneOf(attacker), at, [&swarm, attacker, victim, targetAt, bytes] {
          swarm.network().sendAs(attacker, victim, targetAt, bytes.data(), bytes.size());
        });
  };
  std::set<Endpoint> named;
  // Twelve rounds, one every search period.
  for (int64_t t = 9 * kAttackSecond; t < 9 * kAttackSecond + 12 * 800'000; t += 800'000) {
    sendAsVictim(t, askBytes);
    swarm.runUntil(t + 100'000);
    // The lists went to the victim; the attacker asks from its own address
    // to know them.
    swarm.network().send(attacker, targetAt, askBytes.data(), askBytes.size());
    swarm.runUntil(t + 200'000);
    const p2p::RequestRelays relays = fellows(target);
    if (relays.peers.empty()) continue;
    named.insert(relays.peers.begin(), relays.peers.end());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(p2p::Encode(relays, p2p::AddressFamily::kV4, bytes));
    sendAsVictim(t + 200'000, bytes);
    swarm.runUntil(t + 800'000);
  }
  swarm.runUntil(25 * kAttackSecond);
  std::printf(
      "relay fan-out through %zu members: %zu bytes sent in the victim's name, %zu reached it "
      "(%.2fx), Pongs from %zu peers\n",
      named.size(), inItsName, received, double(received) / double(inItsName), pongSenders.size());
  EXPECT_GE(named.size(), 7u);
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, 3 * inItsName);
}

}  // namespace
}  // namespace varno::sim
