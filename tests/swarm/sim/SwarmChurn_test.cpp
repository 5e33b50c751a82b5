// A swarm whose viewers come and go: every peer on an address of its own,
// one viewer leaving (half of them without a word) and a new one joining
// every two seconds, clubs outside a viewer's own handed from the source to
// members as they are found. Every viewer gets the whole stream for as long
// as it stays, the source's upload does not creep up as the swarm turns
// over, and peer searches keep finding members.
#include "swarm_sim/SimSwarm.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "p2p/SwarmHealth.h"

namespace varno::sim {
namespace {

constexpr int64_t kChurnSecond = 1'000'000;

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

TEST(SwarmChurnSimTest, ViewersComingAndGoingGetTheWholeStreamAndTheSourceStaysOffloaded) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config;
  config.viewers = 50;
  config.seed = 46;
  config.link.delayUs = 30'000;
  config.link.jitterUs = 10'000;
  config.threads = 1;
  config.churn.periodUs = 2 * kChurnSecond;
  config.churn.startUs = 10 * kChurnSecond;
  config.churn.abruptShare = 0.5;
  constexpr int64_t kRun = 100 * kChurnSecond;
  SimSwarm swarm(config);
  SourceCopies early, late;
  MeasureSourceCopies(swarm, 20 * kChurnSecond, 45 * kChurnSecond, early);
  MeasureSourceCopies(swarm, kRun - 25 * kChurnSecond, kRun, late);
  swarm.start();
  swarm.runUntil(kRun);

  const SwarmSummary s = swarm.summarize();
  EXPECT_GE(s.departed, 40u);
  // Every viewer started within a few seconds of its start (or left or
  // joined too late to be expected to) and delivered all it was due.
  EXPECT_LE(s.startupMax, 10 * kChurnSecond);
  EXPECT_EQ(s.delivered, s.expected);
  EXPECT_EQ(s.skips, 0u);
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.outOfOrder, 0u);
  EXPECT_EQ(s.duplicates, 0u);
  EXPECT_EQ(s.malformed, 0u);
  // Two copies for two members of each club, and what a viewer takes from
  // the source until a member of its other clubs answers.
  EXPECT_GT(early.copies(), 1.5);
  EXPECT_LE(late.copies(), early.copies() * 1.05) << "early " << early.copies();
  ASSERT_GT(s.searches, 300u);
  EXPECT_GE(double(s.searchesAnswered), 0.95 * double(s.searches))
      << s.searchesAnswered << " of " << s.searches << " searches answered, " << s.answersWithheld
      << " answers withheld";
}

}  // namespace
}  // namespace varno::sim
