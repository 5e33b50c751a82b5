// Many publishers at once while other threads read the bitrate and the
// acceptor stops: cancel, the connection's own close and the library's reads
// race here (this test also runs under ThreadSanitizer).
#include "media/rtmp/IngestConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <boost/asio/ip/address_v4.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "RawRtmpClient.h"
#include "RecordingIngest.h"
#include "basis/net/TCPAcceptor.h"

namespace {

using namespace std::chrono_literals;
using varno::test::Bytes;
using varno::test::IngestRecording;
using varno::test::RawRtmpClient;
using varno::test::RecordingIngest;
namespace amf = varno::test::amf;

using Acceptor = basis::net::TCPAcceptor<RecordingIngest, std::shared_ptr<IngestRecording>>;

void publishUntilClosed(uint16_t port, int index, std::atomic<int>* framesSent) {
  RawRtmpClient client(port);
  if (!client.handshake() || !client.connectApp("app")) return;
  client.read(16, 1000ms);
  if (!client.command(0, amf::cat({amf::str("createStream"), amf::num(2), amf::null()}))) return;
  if (!client.command(1,
                      amf::cat({amf::str("publish"), amf::num(3), amf::null(), amf::str("key")})))
    return;
  Bytes frame{0x17, 0x01, 0, 0, 0, 0, 0, 0x03, 0xE8};
  frame.resize(frame.size() + 1000, uint8_t(index));
  for (uint32_t t = 0;; t += 33) {
    // Some clients hang up by themselves while the others are cancelled.
    if (index % 3 == 0 && t > 33 * 40) return;
    if (!client.send(varno::test::chunkMessage(4, 9, 1, t, frame))) return;
    ++*framesSent;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(IngestConcurrency, StopWhilePublishersStreamAndBitrateIsRead) {
  for (int round = 0; round < 3; ++round) {
    auto recording = std::make_shared<IngestRecording>("key");
    Acceptor acceptor(recording);
    ASSERT_TRUE(acceptor.start(boost::asio::ip::address_v4::loopback(), 0));
    constexpr int kClients = 6;
    std::atomic<int> framesSent{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back(publishUntilClosed, acceptor.port(), i, &framesSent);
    std::atomic<bool> reading{true};
    std::atomic<uint64_t> bitrateSeen{0};
    std::thread reader([&] {
      while (reading) {
        acceptor.forEachConnection([&](const std::shared_ptr<RecordingIngest>& c) {
          bitrateSeen = std::max(bitrateSeen.load(), c->bitrate());
        });
        std::this_thread::sleep_for(1ms);
      }
    });
    // Stop once every client has published and media and bitrate readings
    // flow (a loaded machine may take a while to get all of them there),
    // while most clients are still streaming.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           (recording->publishedKeys().size() < size_t(kClients) || bitrateSeen.load() == 0 ||
            recording->videoFrames().empty()))
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    acceptor.stop();
    reading = false;
    reader.join();
    for (auto& t : clients) t.join();
    EXPECT_EQ(recording->publishedKeys().size(), size_t(kClients));
    EXPECT_TRUE(recording->waitForEnded(kClients, 30s));
    EXPECT_GT(framesSent.load(), 0);
    EXPECT_GT(bitrateSeen.load(), 0u);
    EXPECT_FALSE(recording->videoFrames().empty());
  }
}

}  // namespace
