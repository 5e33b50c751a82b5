// What a hostile or stalled client can hold of the ingest: the time limits of
// the handshake, the publish and idle connections, and the bytes that the
// messages in progress may announce, per connection and for the process.
#include "media/rtmp/IngestConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "RawRtmpClient.h"
#include "RecordingIngest.h"
#include "basis/net/TCPAcceptor.h"
#include "media/EncodedAudioReceiverInterface.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using media::rtmp::IngestConnection;
using varno::test::Bytes;
using varno::test::RawRtmpClient;
namespace amf = varno::test::amf;

using Server = varno::test::RecordingIngestServer;
using Limits = IngestConnection::Limits;

// Handshake, connect, createStream and a publish of "key" on stream 1; true
// when the publish status came back.
bool PublishKey(RawRtmpClient& client) {
  if (!client.handshake() || !client.connectApp("app")) return false;
  client.read(16);
  if (!client.command(0, amf::cat({amf::str("createStream"), amf::num(2), amf::null()})))
    return false;
  client.read(16);
  if (!client.command(1,
                      amf::cat({amf::str("publish"), amf::num(3), amf::null(), amf::str("key")})))
    return false;
  return !client.read(16).empty();
}

// The header and first 128-byte chunk of a video message announcing `size`
// bytes on `chunkStream`; the rest never follows.
Bytes FirstChunkOf(int chunkStream, uint32_t size, bool withBody = true) {
  Bytes start = varno::test::chunkMessage(chunkStream, 9, 1, 0, Bytes(128, 0x17));
  start[4] = uint8_t(size >> 16);
  start[5] = uint8_t(size >> 8);
  start[6] = uint8_t(size);
  if (!withBody) start.resize(12);
  return start;
}

// Without the limits each of these clients would hold its connection (and
// thread) for as long as it likes.
TEST(IngestLimits, StalledConnectionsAreClosed) {
  struct Case {
    const char* name;
    Limits limits;
    std::function<void(RawRtmpClient&)> act;
    const char* text;
  };
  const Limits shortPhases{500ms, 500ms, 30s};
  const Limits shortIdle{10s, 10s, 1s};
  const Case cases[] = {
      {"one byte of handshake", shortPhases,
       [](RawRtmpClient& c) { ASSERT_TRUE(c.send(Bytes{3})); }, "rtmp handshake timed out"},
      {"half a handshake", shortPhases,
       [](RawRtmpClient& c) { ASSERT_TRUE(c.send(Bytes(700, 3))); }, "rtmp handshake timed out"},
      {"connected but never publishing", shortPhases,
       [](RawRtmpClient& c) {
         ASSERT_TRUE(c.handshake());
         ASSERT_TRUE(c.connectApp("app"));
         c.read(16);
       },
       "rtmp client did not publish in time"},
      {"inside a message before publishing", shortPhases,
       [](RawRtmpClient& c) {
         ASSERT_TRUE(c.handshake());
         Bytes partial = varno::test::chunkMessage(4, 9, 1, 0, Bytes(100, 0x17));
         partial.resize(40);
         ASSERT_TRUE(c.send(partial));
       },
       "rtmp client did not publish in time"},
      {"silent after publishing", shortIdle, [](RawRtmpClient& c) { ASSERT_TRUE(PublishKey(c)); },
       "closing idle rtmp connection"},
      {"stalled inside a chunk after publishing", shortIdle,
       [](RawRtmpClient& c) {
         ASSERT_TRUE(PublishKey(c));
         Bytes partial = varno::test::chunkMessage(4, 9, 1, 0, Bytes(100, 0x17));
         partial.resize(40);
         ASSERT_TRUE(c.send(partial));
       },
       "closing idle rtmp connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    varno::test::ScopedRecordingLogger log;
    Server server(c.limits);
    RawRtmpClient client(server.port());
    c.act(client);
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
    EXPECT_TRUE(log->contains(c.text, basis::log::kWarning));
  }
}

// The publish limit ends with the accepted publish: a publisher that goes on
// sending stays however long it takes.
TEST(IngestLimits, APublisherOutlivesThePublishLimit) {
  Server server(Limits{10s, 300ms, 30s});
  RawRtmpClient client(server.port());
  ASSERT_TRUE(PublishKey(client));
  for (uint32_t t = 0; t < 15; ++t) {
    ASSERT_TRUE(client.send(
        varno::test::chunkMessage(4, 9, 1, t * 100, {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65})));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(varno::test::WaitFor([&] { return server.recording->videoFrames().size() == 15; }));
  EXPECT_FALSE(server.recording->waitForEnded(1, 0ms));
}

// The size a message announces counts before the library allocates its body:
// the header alone of a message that would pass the connection's bound ends
// the connection (else the library would allocate it and wait for its body).
// Before publishing the bound is small and the connection's own; a
// publication's is large.
TEST(IngestLimits, AnnouncedSizeIsRefusedBeforeTheBodyArrives) {
  constexpr uint32_t kLargest = 0xFFFFFF;  // 24-bit size field
  constexpr uint32_t kBeforePublish = IngestConnection::kMaxBytesInProgressBeforePublish;
  struct Case {
    const char* name;
    bool publish;
    std::vector<uint32_t> fitting;  // one message per chunk stream from 4 on
    const char* text;
  };
  const Case cases[] = {
      {"before publishing", false, {kBeforePublish - 1}, "exceed 2097152 bytes before publishing"},
      {"publishing", true, {kLargest, kLargest, kLargest, kLargest}, "exceed 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    varno::test::ScopedRecordingLogger log;
    Server server;
    RawRtmpClient client(server.port());
    if (c.publish)
      ASSERT_TRUE(PublishKey(client));
    else
      ASSERT_TRUE(client.handshake());
    uint64_t announced = 0;
    int stream = 4;
    for (uint32_t size : c.fitting) {
      ASSERT_TRUE(client.send(FirstChunkOf(stream++, size)));
      announced += size;
    }
    ASSERT_TRUE(varno::test::WaitFor(
        [&] { return IngestConnection::bytesInProgressTotal() == announced; }));
    // One more byte than the bound allows, announced by a header alone.
    ASSERT_TRUE(client.send(FirstChunkOf(stream, c.publish ? kLargest : 2, false)));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(
        log->contains(std::string("rtmp messages in progress ") + c.text, basis::log::kError));
    EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
    EXPECT_EQ(IngestConnection::bytesInProgressTotal(), 0u);
    EXPECT_EQ(IngestConnection::bytesInProgressPublished(), 0u);
  }
}

// Publications that each stay within their own bound cannot together pass the
// process's: the message beyond it ends its connection, the others go on.
TEST(IngestLimits, MessagesInProgressOfAllPublicationsAreBounded) {
  varno::test::ScopedRecordingLogger log;
  Server server;
  constexpr uint32_t kLargest = 0xFFFFFF;
  // 16 of the largest messages fit into 256 MiB, the 17th does not.
  constexpr int kFitting = int(IngestConnection::kMaxBytesInProgressTotal / kLargest);
  static_assert(kFitting == 16);
  std::vector<std::unique_ptr<RawRtmpClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawRtmpClient>(server.port()));
    ASSERT_TRUE(PublishKey(*clients.back()));
    for (int stream = 4; stream < 7; ++stream)
      ASSERT_TRUE(clients.back()->send(FirstChunkOf(stream, kLargest)));
  }
  ASSERT_TRUE(varno::test::WaitFor(
      [] { return IngestConnection::bytesInProgressPublished() == 15 * uint64_t(kLargest); }));

  RawRtmpClient last(server.port());
  ASSERT_TRUE(PublishKey(last));
  ASSERT_TRUE(last.send(FirstChunkOf(4, kLargest)));
  ASSERT_TRUE(varno::test::WaitFor([&] {
    return IngestConnection::bytesInProgressPublished() == kFitting * uint64_t(kLargest);
  }));
  ASSERT_TRUE(last.send(FirstChunkOf(5, kLargest, false)));
  EXPECT_TRUE(last.closedByPeer());
  EXPECT_TRUE(log->contains("rtmp messages in progress of all publications exceed 268435456 bytes",
                            basis::log::kError));
  EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
  EXPECT_EQ(IngestConnection::bytesInProgressTotal(), 15 * uint64_t(kLargest));
  EXPECT_FALSE(server.recording->waitForEnded(2, 0ms));

  clients.clear();
  EXPECT_TRUE(server.recording->waitForEnded(6, 30s));
  EXPECT_EQ(IngestConnection::bytesInProgressTotal(), 0u);
  EXPECT_EQ(IngestConnection::bytesInProgressPublished(), 0u);
}

// Clients that never publish cannot take a publication's budget: six that
// each announce four of the largest messages (384 MiB together, more than the
// process allows) are closed at their first, those that stay within the small
// budget before publishing keep it, and a publisher gets its whole bound
// beside them.
TEST(IngestLimits, ClientsThatDoNotPublishLeaveThePublicationsBudgetAlone) {
  varno::test::ScopedRecordingLogger log;
  Server server;
  constexpr uint32_t kLargest = 0xFFFFFF;
  constexpr uint32_t kBeforePublish = IngestConnection::kMaxBytesInProgressBeforePublish;
  std::vector<std::unique_ptr<RawRtmpClient>> hogs;
  for (int i = 0; i < 6; ++i) {
    hogs.push_back(std::make_unique<RawRtmpClient>(server.port()));
    ASSERT_TRUE(hogs.back()->handshake());
    for (int stream = 4; stream < 8; ++stream) hogs.back()->send(FirstChunkOf(stream, kLargest));
  }
  for (auto& hog : hogs) EXPECT_TRUE(hog->closedByPeer());
  EXPECT_TRUE(server.recording->waitForEnded(6, 30s));
  EXPECT_EQ(log->count("rtmp messages in progress exceed 2097152 bytes before publishing"), 6u);

  // Waiting clients from one address beyond kMaxWaitingPerAddress end the
  // oldest of them; these stay below it.
  constexpr int kWaiting = int(IngestConnection::kMaxWaitingPerAddress) - 1;
  std::vector<std::unique_ptr<RawRtmpClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawRtmpClient>(server.port()));
    ASSERT_TRUE(waiting.back()->handshake());
    ASSERT_TRUE(waiting.back()->send(FirstChunkOf(4, kBeforePublish)));
  }
  ASSERT_TRUE(varno::test::WaitFor([&] {
    return IngestConnection::bytesInProgressTotal() == uint64_t(kWaiting) * kBeforePublish;
  }));
  RawRtmpClient publisher(server.port());
  ASSERT_TRUE(PublishKey(publisher));
  for (int stream = 4; stream < 8; ++stream)
    ASSERT_TRUE(publisher.send(FirstChunkOf(stream, kLargest)));
  ASSERT_TRUE(varno::test::WaitFor(
      [&] { return IngestConnection::bytesInProgressPublished() == 4 * uint64_t(kLargest); }));
  EXPECT_EQ(IngestConnection::bytesInProgressTotal(),
            uint64_t(kWaiting) * kBeforePublish + 4 * uint64_t(kLargest));
  EXPECT_FALSE(server.recording->waitForEnded(7, 0ms));
  waiting.clear();
  EXPECT_TRUE(server.recording->waitForEnded(6 + kWaiting, 30s));
}

// Of the clients from one address that did the handshake but have not
// published, the handshake of one beyond the cap ends the oldest; those from
// another address and a publisher are left alone.
TEST(IngestLimits, WaitingClientsOfOneAddressAreCapped) {
  varno::test::ScopedRecordingLogger log;
  Server server;
  constexpr size_t kCap = IngestConnection::kMaxWaitingPerAddress;
  // Connected and answered, so the server has counted it as waiting.
  auto waitingClient = [&](const char* from) {
    auto client = std::make_unique<RawRtmpClient>(server.port(), from);
    EXPECT_TRUE(client->handshake());
    EXPECT_TRUE(client->connectApp("app"));
    EXPECT_FALSE(client->read(16).empty());
    return client;
  };
  RawRtmpClient publisher(server.port());
  ASSERT_TRUE(PublishKey(publisher));
  std::vector<std::unique_ptr<RawRtmpClient>> local, other;
  for (size_t i = 0; i < kCap; ++i) local.push_back(waitingClient(nullptr));
  for (size_t i = 0; i < kCap; ++i) other.push_back(waitingClient("127.0.0.2"));
  EXPECT_FALSE(server.recording->waitForEnded(1, 200ms));

  local.push_back(waitingClient(nullptr));
  EXPECT_TRUE(local.front()->closedByPeer());
  EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
  EXPECT_FALSE(server.recording->waitForEnded(2, 200ms));
  EXPECT_TRUE(
      log->contains("ended 1 rtmp connection(s) that did not publish", basis::log::kWarning));
  // The publisher and everyone else still get answers.
  for (auto* client : {&publisher, local.back().get(), other.front().get()})
    ASSERT_TRUE(client->command(0, amf::cat({amf::str("createStream"), amf::num(9), amf::null()})));
  EXPECT_FALSE(publisher.read(16).empty());
  EXPECT_FALSE(local.back()->read(16).empty());
  EXPECT_FALSE(other.front()->read(16).empty());
}

// A connection that throws while it waits to publish: its `publish` fails
// (the program's looks the key up in the database, which throws on a
// storage error) or a receiver throws (one given audio before the publish).
class ThrowingIngest : public IngestConnection, public media::EncodedAudioReceiverInterface {
 public:
  enum class Fault { kPublish, kAudioReceiver };
  ThrowingIngest(int socket, Fault fault) : IngestConnection(socket), fault_(fault) {}

  void receiveEncodedAudioParameters(uint32_t, uint32_t, uint32_t) override {}
  void receiveEncodedAudioPacket(const uint8_t*, size_t, int64_t) override {
    if (fault_ == Fault::kAudioReceiver) throw std::runtime_error("audio receiver failed");
  }

 protected:
  bool publish(const std::string&) override {
    if (fault_ == Fault::kPublish) throw std::runtime_error("publish failed");
    return true;
  }
  media::EncodedAudioReceiverInterface* audioReceiver() override { return this; }

 private:
  const Fault fault_;
};

// The connection leaves its address's waiting list on the way out, however
// it ends: a handshake from that address later counts only live
// connections, and the one beyond the cap ends the oldest of them (a
// connection left on the list after it was freed would be the one "ended").
TEST(IngestLimits, AConnectionThatThrowsBeforePublishingLeavesTheWaitingList) {
  struct Case {
    ThrowingIngest::Fault fault;
    const char* address;
  };
  for (const Case& c : {Case{ThrowingIngest::Fault::kPublish, "127.0.0.21"},
                        Case{ThrowingIngest::Fault::kAudioReceiver, "127.0.0.22"}}) {
    SCOPED_TRACE(c.address);
    varno::test::ScopedRecordingLogger log;
    basis::net::TCPAcceptor<ThrowingIngest, ThrowingIngest::Fault> acceptor(c.fault);
    ASSERT_TRUE(acceptor.start(boost::asio::ip::address_v4::loopback(), 0));
    {
      RawRtmpClient faulty(acceptor.port(), c.address);
      ASSERT_TRUE(faulty.handshake());
      ASSERT_TRUE(faulty.connectApp("app"));
      ASSERT_FALSE(faulty.read(16).empty());
      if (c.fault == ThrowingIngest::Fault::kPublish) {
        ASSERT_TRUE(faulty.command(0, amf::cat({amf::str("createStream"), amf::num(2),
                                                amf::null()})));
        ASSERT_TRUE(faulty.command(
            1, amf::cat({amf::str("publish"), amf::num(3), amf::null(), amf::str("key")})));
      } else {
        ASSERT_TRUE(faulty.send(varno::test::chunkMessage(4, 8, 1, 0, {0xAF, 0x01, 0x21, 0x10})));
      }
      ASSERT_TRUE(faulty.closedByPeer());
    }
    ASSERT_TRUE(varno::test::WaitFor(
        [&] { return log->contains("exception in tcp connection thread"); }, 30s));
    EXPECT_EQ(IngestConnection::waitingCount(c.address), 0u);

    std::vector<std::unique_ptr<RawRtmpClient>> waiting;
    for (size_t i = 0; i <= IngestConnection::kMaxWaitingPerAddress; ++i) {
      waiting.push_back(std::make_unique<RawRtmpClient>(acceptor.port(), c.address));
      ASSERT_TRUE(waiting.back()->handshake());
      ASSERT_TRUE(waiting.back()->connectApp("app"));
      ASSERT_FALSE(waiting.back()->read(16).empty());
      EXPECT_EQ(IngestConnection::waitingCount(c.address),
                std::min(i + 1, IngestConnection::kMaxWaitingPerAddress));
    }
    EXPECT_TRUE(waiting.front()->closedByPeer());
    // The others still get answers.
    for (size_t i = 1; i < waiting.size(); ++i) {
      ASSERT_TRUE(waiting[i]->command(
          0, amf::cat({amf::str("createStream"), amf::num(9), amf::null()})));
      EXPECT_FALSE(waiting[i]->read(16).empty()) << i;
    }
  }
}

}  // namespace
