#include "p2p/Peer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "p2p/Messages.h"
#include "swarm/support/PeerWireFixture.h"

namespace p2p::peer_test {
namespace {

class PeerPacingTest : public PeerWireTest {
 protected:
  // Stream messages large enough for several chunks per flush.
  void stream(int flushes) {
    for (int i = 0; i < flushes; ++i) {
      std::string message(6000, char('a' + i % 26));
      peer->send(reinterpret_cast<const uint8_t*>(message.data()), message.size());
      advance(Packetizer::kFlushInterval);
    }
  }
  const Endpoint downloader = V4("203.0.113.40", 6300);
};

TEST_F(PeerPacingTest, SendTickSendsTheClubsPayloadsStampedAndCounted) {
  joinSource();
  receive(downloader, receiving(downloader, 77, 2, true));  // club 2, holds nothing
  sender->clear();
  stream(12);
  advance(500'000);
  auto payloads = sentTo(downloader, kPayload);
  ASSERT_GE(payloads.size(), 3u);
  std::set<std::string> chunks;
  uint32_t lastCounter = 0;
  for (const auto& d : payloads) {
    Payload p = DecodeAs<Payload>(d);
    EXPECT_EQ(p.connectionId, 77u);
    EXPECT_GT(p.sequenceNumber, lastCounter);
    lastCounter = p.sequenceNumber;
    // The ticks run on time: each Payload carries the low 32 bits of its
    // send time.
    EXPECT_EQ(p.sendTime, uint32_t(uint64_t(d.time)));
    ASSERT_GT(p.chunk.size, 0u);
    EXPECT_TRUE(
        chunks.insert(std::string(reinterpret_cast<const char*>(p.chunk.data), p.chunk.size))
            .second)
        << "a chunk was sent twice";
  }
  // Nothing goes to the downloader once the peer has left.
  peer->leaveSwarm();
  sender->clear();
  stream(4);
  EXPECT_TRUE(sentTo(downloader, kPayload).empty());
}

TEST_F(PeerPacingTest, UploadedBytesGoIntoTheTrackerReport) {
  joinSource();
  receive(downloader, receiving(downloader, 78, 0, false));
  sender->clear();
  // 15 s, past the first StillHere; the downloader acknowledges what it got
  // so that the upload stays up.
  for (int i = 0; i < 60; ++i) {
    stream(1);
    auto got = sentTo(downloader, kPayload);
    Ack ack;
    ack.connectionId = 78;
    ack.maxReceived = got.empty() ? 0 : DecodeAs<Payload>(got.back()).sequenceNumber;
    receive(downloader, ack);
  }
  // Every payload byte sent before the first StillHere is in its report.
  int64_t sentBytes = 0;
  const SentDatagram* report = nullptr;
  const auto sent = sender->sent();
  for (const auto& d : sent) {
    if (d.type() == kStillHere) {
      report = &d;
      break;
    }
    if (d.type() == kPayload && d.to == downloader)
      sentBytes += int64_t(DecodeAs<Payload>(d).chunk.size);
  }
  ASSERT_NE(report, nullptr);
  ASSERT_GT(sentBytes, 0);
  auto dict = DecodeAs<StillHere>(*report).miscDictionary;
  EXPECT_EQ(std::get<int64_t>(dict.at(MiscValue(std::string("uld")))), sentBytes);
}

}  // namespace
}  // namespace p2p::peer_test
