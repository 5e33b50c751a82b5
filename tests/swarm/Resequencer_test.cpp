#include "p2p/Resequencer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RecordingLogger.h"

namespace p2p {
namespace {

// A message as it stands in the stream: 3-byte length, then the body.
std::string Frame(const std::string& body) {
  const size_t n = body.size();
  return std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

// Chunk data: rate word (bit 15 when the chunk ends a flush), then stream bytes.
std::string ChunkData(bool flushEnd, const std::string& stream) {
  return std::string{static_cast<char>(flushEnd ? 0x85 : 0x05), static_cast<char>(0x6B)} + stream;
}

class ResequencerTest : public ::testing::Test {
 protected:
  Resequencer r_;

  bool add(uint32_t sequence, bool flushEnd, const std::string& stream) {
    std::string data = ChunkData(flushEnd, stream);
    return r_.add(sequence, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  // One whole message per chunk, named after its sequence number.
  bool addMessage(uint32_t sequence, bool flushEnd) {
    return add(sequence, flushEnd, Frame("m" + std::to_string(sequence)));
  }
  // Delivers the session's first flush, 30 and 31: the resequencer is playing
  // with lastDelivered 31.
  void startPlaying() {
    ASSERT_TRUE(addMessage(30, false));
    ASSERT_TRUE(addMessage(31, true));
    ASSERT_EQ(r_.process().messages, (std::vector<std::string>{"m30", "m31"}));
    ASSERT_FALSE(r_.desperate());
  }
};

using Messages = std::vector<std::string>;

TEST_F(ResequencerTest, RefusesDeliveredAndHeldNumbers) {
  ASSERT_TRUE(addMessage(30, false));
  ASSERT_TRUE(addMessage(31, true));
  EXPECT_FALSE(addMessage(31, false));  // held
  EXPECT_EQ(r_.size(), 2u);
  Resequencer::Result out = r_.process();
  EXPECT_EQ(out.messages, (Messages{"m30", "m31"}));
  EXPECT_EQ(r_.lastDelivered(), 31u);
  EXPECT_FALSE(addMessage(31, false));  // delivered
  EXPECT_FALSE(addMessage(7, false));
  EXPECT_FALSE(addMessage(0, false));
  EXPECT_EQ(r_.size(), 0u);
  EXPECT_TRUE(addMessage(33, false));
}

TEST_F(ResequencerTest, NewResequencerStartsAtTheFirstChunkOfTheSession) {
  ASSERT_TRUE(addMessage(30, false));
  Resequencer::Result out = r_.process();  // 30 alone: no run to a flush end
  EXPECT_TRUE(out.messages.empty());
  EXPECT_TRUE(r_.desperate());
  EXPECT_FALSE(r_.desperateEnded());
  ASSERT_TRUE(addMessage(31, true));
  out = r_.process();
  EXPECT_EQ(out.messages, (Messages{"m30", "m31"}));
  EXPECT_EQ(out.skipped, 0);
  EXPECT_TRUE(r_.desperateEnded());
  EXPECT_FALSE(r_.desperate());
  EXPECT_TRUE(r_.playing());
  out = r_.process();
  EXPECT_FALSE(r_.desperateEnded());  // reported for one step only
}

TEST_F(ResequencerTest, StartAfterAFlushEndSkipsWhatLiesBefore) {
  varno::test::ScopedRecordingLogger log;
  ASSERT_TRUE(addMessage(40, true));
  ASSERT_TRUE(addMessage(41, false));
  ASSERT_TRUE(addMessage(42, true));
  Resequencer::Result out = r_.process();
  EXPECT_EQ(out.messages, (Messages{"m41", "m42"}));
  EXPECT_EQ(out.skipped, 1 << 4);
  EXPECT_TRUE(r_.desperateEnded());
  EXPECT_EQ(r_.lastDelivered(), 42u);
  EXPECT_TRUE(log->contains("attempting to begin playback [1, 0, 0, 0, 1, 1]", basis::log::kDebug));
  EXPECT_TRUE(log->contains("resequencer no longer desperate", basis::log::kDebug));
}

TEST_F(ResequencerTest, NoStartWithoutTheFlushEndBeforeIt) {
  ASSERT_TRUE(addMessage(41, false));
  ASSERT_TRUE(addMessage(43, true));
  Resequencer::Result out = r_.process();
  EXPECT_TRUE(out.messages.empty());
  EXPECT_EQ(out.skipped, 0);
  EXPECT_EQ(r_.size(), 2u);
  EXPECT_TRUE(r_.desperate());
}

TEST_F(ResequencerTest, StartSearchResumesAfterAGap) {
  // 50 ends a flush, 51 begins one, but 52 is missing; 60 ends a flush and
  // 61..62 reach the next flush end.
  for (auto [q, end] : std::vector<std::pair<uint32_t, bool>>{
           {50, true}, {51, false}, {53, true}, {60, true}, {61, false}, {62, true}})
    ASSERT_TRUE(addMessage(q, end));
  Resequencer::Result out = r_.process();
  EXPECT_EQ(out.messages, (Messages{"m61", "m62"}));
  // 50 (club 2), 51 (3), 53 (5), 60 (0)
  EXPECT_EQ(out.skipped, (1 << 2) | (1 << 3) | (1 << 5) | (1 << 0));
}

TEST_F(ResequencerTest, ReassemblesMessagesSplitAnywhereIncludingTheLengthField) {
  const std::string a(300, 'a'), b = "bb", c(5, 'c');
  const std::string stream = Frame(a) + Frame("") + Frame(b) + Frame(c);
  // Cut so that b's length field is split 1|2 and c's 2|1.
  const size_t bAt = 3 + 300 + 3, cAt = bAt + 3 + 2;
  const std::vector<size_t> cuts = {0, 100, bAt + 1, cAt + 2, stream.size()};
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    ASSERT_TRUE(add(30 + static_cast<uint32_t>(i), i + 2 == cuts.size(),
                    stream.substr(cuts[i], cuts[i + 1] - cuts[i])));
  Resequencer::Result out = r_.process();
  EXPECT_EQ(out.messages, (Messages{a, "", b, c}));
}

TEST_F(ResequencerTest, ChunkWithOnlyTheRateWordCountsAsDelivered) {
  startPlaying();
  ASSERT_TRUE(add(32, false, ""));
  ASSERT_TRUE(add(33, false, std::string("\0\0", 2)));  // length field split 2|1
  ASSERT_TRUE(add(34, true, std::string("\x01", 1) + "z"));
  Resequencer::Result out = r_.process();
  EXPECT_EQ(out.messages, (Messages{"z"}));
  EXPECT_EQ(r_.lastDelivered(), 34u);
}

TEST_F(ResequencerTest, HoldsBackLaterChunksBehindAGapWhilePlaying) {
  startPlaying();
  ASSERT_TRUE(addMessage(33, true));
  ASSERT_TRUE(addMessage(34, true));
  EXPECT_TRUE(r_.process().messages.empty());
  ASSERT_TRUE(addMessage(32, true));
  EXPECT_EQ(r_.process().messages, (Messages{"m32", "m33", "m34"}));
}

TEST_F(ResequencerTest, DesperateWhilePlayingSkipsToTheNextFlush) {
  startPlaying();
  // 32 is lost; 33 ends a flush, 34..35 are the next flush.
  ASSERT_TRUE(addMessage(33, true));
  ASSERT_TRUE(addMessage(34, false));
  ASSERT_TRUE(addMessage(35, true));
  EXPECT_TRUE(r_.process().messages.empty());
  r_.setDesperate();
  EXPECT_TRUE(r_.desperate());
  EXPECT_TRUE(r_.playing());
  Resequencer::Result out = r_.process();
  EXPECT_EQ(out.messages, (Messages{"m34", "m35"}));
  EXPECT_EQ(out.skipped, 1 << 3);
  EXPECT_TRUE(r_.desperateEnded());
  EXPECT_FALSE(r_.desperate());
}

TEST_F(ResequencerTest, InOrderDeliveryEndsDesperateModeWithoutReportingIt) {
  startPlaying();
  r_.setDesperate();
  ASSERT_TRUE(addMessage(32, false));
  Resequencer::Result out = r_.process();
  EXPECT_EQ(out.messages, (Messages{"m32"}));
  EXPECT_FALSE(r_.desperate());
  EXPECT_FALSE(r_.desperateEnded());
}

TEST_F(ResequencerTest, PurgesOnlyAboveTwentyFiveThousandEntries) {
  varno::test::ScopedRecordingLogger log(basis::log::kInfo);
  // Every other number: never a gapless run, so never a start.
  uint32_t q = 100;
  for (size_t i = 0; i < Resequencer::kPurgeThreshold; ++i, q += 2)
    ASSERT_TRUE(addMessage(q, true));
  Resequencer::Result out = r_.process();
  EXPECT_EQ(out.skipped, 0);
  EXPECT_EQ(r_.size(), Resequencer::kPurgeThreshold);
  ASSERT_TRUE(addMessage(q, true));
  out = r_.process();
  EXPECT_EQ(out.skipped, Resequencer::kAllClubs);
  EXPECT_TRUE(out.messages.empty());
  EXPECT_EQ(r_.size(), 0u);
  EXPECT_EQ(r_.lastDelivered(), q);
  EXPECT_FALSE(r_.playing());
  EXPECT_TRUE(r_.desperate());

  // After a purge nothing is delivered until a start is found, even in order.
  ASSERT_TRUE(addMessage(q + 1, false));
  EXPECT_TRUE(r_.process().messages.empty());
  ASSERT_TRUE(addMessage(q + 2, true));
  EXPECT_TRUE(r_.process().messages.empty());
  ASSERT_TRUE(addMessage(q + 3, false));
  ASSERT_TRUE(addMessage(q + 4, true));
  out = r_.process();
  EXPECT_EQ(out.messages, (Messages{"m" + std::to_string(q + 3), "m" + std::to_string(q + 4)}));
  EXPECT_TRUE(r_.playing());
  EXPECT_TRUE(r_.desperateEnded());
}

TEST_F(ResequencerTest, HoldingsListTheClubAndItsNextNumber) {
  Resequencer::Holdings h = r_.holdings(2);
  EXPECT_TRUE(h.held.empty());
  EXPECT_EQ(h.next, 2u);
  ASSERT_TRUE(addMessage(45, false));
  ASSERT_TRUE(addMessage(44, false));
  ASSERT_TRUE(addMessage(50, false));
  h = r_.holdings(2);
  EXPECT_EQ(h.held, (std::vector<uint32_t>{44, 50}));
  EXPECT_EQ(h.next, 44u);               // from the first held number, 44
  EXPECT_EQ(r_.holdings(1).next, 43u);  // may lie below it
  EXPECT_TRUE(r_.holdings(6).held.empty());
  EXPECT_TRUE(r_.holdings(-1).held.empty());

  struct Case {
    uint32_t lastDelivered;
    int club;
    uint32_t next;
  };
  for (Case c :
       {Case{36, 2, 38}, Case{38, 2, 44}, Case{36, 0, 42}, Case{41, 5, 47}, Case{41, 0, 42}}) {
    Resequencer r;
    // A start at 30 delivers up to the wanted number.
    for (uint32_t q = 30; q <= c.lastDelivered; ++q) {
      std::string data = ChunkData(q == c.lastDelivered, Frame("x"));
      ASSERT_TRUE(r.add(q, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    }
    r.process();
    ASSERT_EQ(r.lastDelivered(), c.lastDelivered);
    EXPECT_EQ(r.holdings(c.club).next, c.next) << c.lastDelivered << " club " << c.club;
  }
}

TEST_F(ResequencerTest, MemoryEstimateCountsHeldData) {
  EXPECT_EQ(r_.estimatedMemoryUsage(), 72u + std::string().capacity());
  ASSERT_TRUE(add(40, false, std::string(1000, 'x')));
  EXPECT_GE(r_.estimatedMemoryUsage(), 72u + 1002 + 4);
}

}  // namespace
}  // namespace p2p
