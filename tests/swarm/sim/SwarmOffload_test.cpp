// What the source uploads once a swarm has settled. The source feeds two
// members of each club; every other copy of a club's stripe comes from
// viewers, whichever viewers joined first. A club nobody else holds stays
// with the source, and the stream goes on arriving whole either way: also
// while viewers join by the dozen or come and go, and when the members a
// club is handed to deliver nothing.
#include "swarm_sim/SimSwarm.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "p2p/SwarmHealth.h"
#include "p2p/WireFormat.h"

namespace varno::sim {
namespace {

constexpr int64_t kOffloadSecond = 1'000'000;

// The source's Payloads in a window of time, by viewer and by club.
struct SourceUploads {
  int64_t from = 0, to = 0;
  std::map<std::pair<size_t, int>, uint64_t> payloads;  // (viewer, club) -> datagrams
  std::set<uint32_t> chunks;                            // distinct chunks among them
  uint64_t total() const {
    uint64_t n = 0;
    for (const auto& entry : payloads) n += entry.second;
    return n;
  }
};

// Counts, through the network's filter (one thread), the Payloads the
// source sends to each viewer between `from` and `to` (virtual time).
void CountSourceUploads(SimSwarm& swarm, SourceUploads& uploads) {
  std::map<int, size_t> viewerOf;
  for (size_t i = 0; i < swarm.viewerCount(); ++i) viewerOf[swarm.viewerNode(i)] = i;
  const int source = swarm.sourceNode();
  swarm.network().setFilter(
      [&swarm, &uploads, viewerOf, source](int from, int to, const uint8_t* data, size_t length) {
        if (from != source || swarm.now() < uploads.from || swarm.now() >= uploads.to) return true;
        const std::optional<uint32_t> sequence = ChunkSequenceOf(data, length);
        const auto viewer = viewerOf.find(to);
        if (!sequence || viewer == viewerOf.end()) return true;
        ++uploads.payloads[{viewer->second, int(*sequence % 6)}];
        uploads.chunks.insert(*sequence);
        return true;
      });
}

SwarmConfig OffloadConfig(size_t viewers, uint64_t seed) {
  SwarmConfig config;
  config.viewers = viewers;
  config.seed = seed;
  config.bitrate = 2'500'000;
  config.messageBytes = 1000;
  config.link.delayUs = 30'000;
  config.link.jitterUs = 10'000;
  config.threads = 1;  // the filter keeps one table for every node
  return config;
}

// Every viewer delivered all it was due, once each and in order.
void ExpectEverythingDelivered(const SwarmSummary& summary) {
  EXPECT_EQ(summary.delivered, summary.expected);
  EXPECT_EQ(summary.duplicates, 0u);
  EXPECT_EQ(summary.outOfOrder, 0u);
  EXPECT_EQ(summary.gaps, 0u);
  EXPECT_EQ(summary.skips, 0u);
  EXPECT_EQ(summary.malformed, 0u);
}

void ExpectWholeStream(SimSwarm& swarm) {
  const SwarmSummary summary = swarm.summarize();
  EXPECT_EQ(summary.started, swarm.viewerCount());
  ExpectEverythingDelivered(summary);
}

// The first viewers to join find nobody but the source for the clubs
// outside their own; once members of those clubs hold them, the downloads
// move there, and the source is left with its own two feeds per club.
TEST(SwarmOffloadSimTest, SourceFeedsTwoMembersPerClubAndNoViewerOutsideTheClubsOnceSettled) {
  for (uint64_t seed : {41, 42}) {
    SCOPED_TRACE(seed);
    p2p::ResetSwarmHealthForTesting();
    SimSwarm swarm(OffloadConfig(20, seed));
    SourceUploads uploads;
    uploads.from = 12 * kOffloadSecond;
    uploads.to = 20 * kOffloadSecond;
    CountSourceUploads(swarm, uploads);
    swarm.start();
    swarm.runUntil(20 * kOffloadSecond);

    ASSERT_GT(uploads.chunks.size(), 1000u);
    for (const auto& [key, count] : uploads.payloads)
      EXPECT_EQ(swarm.viewer(key.first).clubOf(), key.second)
          << "viewer " << key.first << " got " << count << " chunks of club " << key.second
          << " from the source";
    // Two copies of every chunk, and a few sent again (the links lose
    // nothing, but their jitter reorders chunks, and a chunk an Ack does not
    // list 40 ms after it left goes again).
    EXPECT_LE(uploads.total(), 2 * uploads.chunks.size() * 102 / 100);
    ExpectWholeStream(swarm);
  }
}

// Three viewers in clubs 0, 1 and 2: clubs 3, 4 and 5 have no member but
// the source, which keeps them for every viewer.
TEST(SwarmOffloadSimTest, ClubsNobodyElseHoldsStayWithTheSourceAndTheStreamArrivesWhole) {
  p2p::ResetSwarmHealthForTesting();
  SimSwarm swarm(OffloadConfig(3, 43));
  SourceUploads uploads;
  uploads.from = 10 * kOffloadSecond;
  uploads.to = 20 * kOffloadSecond;
  CountSourceUploads(swarm, uploads);
  swarm.start();
  swarm.runUntil(20 * kOffloadSecond);

  const uint64_t perClub = uploads.chunks.size() / 6;
  ASSERT_GT(perClub, 300u);
  std::set<int> clubs;
  for (size_t v = 0; v < swarm.viewerCount(); ++v) {
    clubs.insert(swarm.viewer(v).clubOf());
    for (int c = 3; c < 6; ++c) {
      ASSERT_NE(swarm.viewer(v).clubOf(), c);
      const uint64_t fromSource = uploads.payloads[std::make_pair(v, c)];
      EXPECT_GE(fromSource, perClub * 9 / 10) << "viewer " << v << ", club " << c;
    }
  }
  EXPECT_EQ(clubs, (std::set<int>{0, 1, 2}));
  ExpectWholeStream(swarm);
}

// Fifty viewers join within two seconds: the first ones take the clubs
// outside their own from the source and hand them to members that joined a
// moment later, some of which hold nothing yet. Nothing is lost on the way.
TEST(SwarmOffloadSimTest, AJoinWaveOfFiftyViewersInTwoSecondsArrivesWhole) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config = OffloadConfig(50, 44);
  config.viewerSpacingUs = 40'000;
  SimSwarm swarm(config);
  swarm.start();
  swarm.runUntil(30 * kOffloadSecond);
  ExpectWholeStream(swarm);
  // The hand-off ran: most clubs outside a viewer's own came from viewers.
  EXPECT_GT(swarm.summarize().offload, 0.9);
}

// Three viewers take clubs 3 to 5 from the source, the only member. A fourth
// viewer joins club 3 later and sends nothing to anyone (its uploads are
// lost on the way): each time one of the others hands club 3 over to it, the
// download ends for want of chunks, and the source's, still running, is
// club 3's download again at once. The stream arrives whole. (Without the
// hand-back the source's download would run out while the member was tried
// again, and club 3 would have gaps.)
TEST(SwarmOffloadSimTest, AMemberThatDeliversNothingHandsTheClubBackToTheSourceWithoutAGap) {
  p2p::ResetSwarmHealthForTesting();
  // Declared before the swarm, whose peers send their goodbyes through the
  // filter when it ends.
  uint64_t dropped = 0;
  SwarmConfig config = OffloadConfig(4, 45);
  config.viewerSpacingUs = 5 * kOffloadSecond;  // clubs 0, 1 and 2 first; club 3 at 16 s
  SimSwarm swarm(config);
  const int silent = swarm.viewerNode(3);
  swarm.network().setFilter([&](int from, int, const uint8_t* data, size_t length) {
    if (from != silent || !ChunkSequenceOf(data, length)) return true;
    ++dropped;
    return false;
  });
  swarm.start();
  swarm.runUntil(60 * kOffloadSecond);
  ASSERT_EQ(swarm.viewer(3).clubOf(), 3);
  // The member was given club 3 to upload, and all it sent was lost.
  EXPECT_GT(dropped, 0u);
  ExpectWholeStream(swarm);
}

// The source's bytes sent and the stream it carried between two instants, read
// by control calls (while no peer runs).
struct SourceCopies {
  uint64_t sentFrom = 0, sentTo = 0, streamFrom = 0, streamTo = 0;
  double copies() const {
    return streamTo > streamFrom ? double(sentTo - sentFrom) / double(streamTo - streamFrom) : 0;
  }
};

void MeasureSourceCopies(SimSwarm& swarm, int64_t from, int64_t to, SourceCopies& out) {
  swarm.queue().at(from, [&swarm, &out] {
    out.sentFrom = swarm.network().stats(swarm.sourceNode()).bytesSent;
    out.streamFrom = swarm.source().streamCopyBytes();
  });
  swarm.queue().at(to, [&swarm, &out] {
    out.sentTo = swarm.network().stats(swarm.sourceNode()).bytesSent;
    out.streamTo = swarm.source().streamCopyBytes();
  });
}

// Viewers come and go: one leaves (half of them without a word) and a new
// one joins, on an address of its own, every two seconds. Every viewer gets
// the whole stream for as long as it stays, the source's upload does not
// creep up as the swarm turns over, and peer searches keep finding members.
TEST(SwarmOffloadSimTest, ViewersComingAndGoingGetTheWholeStreamAndTheSourceStaysOffloaded) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config = OffloadConfig(30, 46);
  config.churn.periodUs = 2 * kOffloadSecond;
  config.churn.startUs = 10 * kOffloadSecond;
  config.churn.abruptShare = 0.5;
  constexpr int64_t kRun = 80 * kOffloadSecond;
  SimSwarm swarm(config);
  SourceCopies early, late;
  MeasureSourceCopies(swarm, 20 * kOffloadSecond, 40 * kOffloadSecond, early);
  MeasureSourceCopies(swarm, kRun - 20 * kOffloadSecond, kRun, late);
  swarm.start();
  swarm.runUntil(kRun);

  // A viewer that vanishes while it carries a club to others stalls their
  // in-order delivery until they notice (400 ms of silence) and find another
  // member (an 800 ms search, a handshake): about 1.5 s, well within the 2 s
  // after which a viewer skips. A viewer may so be some 3 s behind when it
  // leaves or the run ends; what was sent in the last 4 s is not counted.
  const SwarmSummary s = swarm.summarize(4 * kOffloadSecond);
  EXPECT_GE(s.departed, 30u);  // more than the viewers at any time
  // Every viewer started within a few seconds of its start (or left or
  // joined too late to be expected to) and delivered all it was due.
  EXPECT_LE(s.startupMax, 10 * kOffloadSecond);
  ExpectEverythingDelivered(s);
  // Two copies for two members of each club, and what a viewer takes from
  // the source until a member of its other clubs answers.
  EXPECT_GT(early.copies(), 1.5);
  EXPECT_LE(late.copies(), early.copies() * 1.05) << "early " << early.copies();
  ASSERT_GT(s.searches, 150u);
  EXPECT_GE(double(s.searchesAnswered), 0.95 * double(s.searches))
      << "early copies " << early.copies() << ", late " << late.copies() << "; "
      << s.searchesAnswered << " of " << s.searches << " searches answered, " << s.answersWithheld
      << " answers withheld";
}

}  // namespace
}  // namespace varno::sim
