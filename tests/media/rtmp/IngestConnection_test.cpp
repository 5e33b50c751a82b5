#include "media/rtmp/IngestConnection.h"

#include <gtest/gtest.h>
#include <librtmp/rtmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <memory>
#include <thread>

#include "RawRtmpClient.h"
#include "RecordingIngest.h"
#include "basis/net/TCPAcceptor.h"
#include "support/PeerProgress.h"
#include "support/RecordingLogger.h"

namespace {

using namespace std::chrono_literals;
using varno::test::Bytes;
using varno::test::IngestRecording;
using varno::test::RawRtmpClient;
using varno::test::RecordingIngest;
namespace amf = varno::test::amf;

// A connection on one end of a socket pair with an open library session, for
// driving handlePacket directly. The other end swallows the replies.
struct DirectConnection {
  std::shared_ptr<IngestRecording> recording = std::make_shared<IngestRecording>("key");
  int peer = -1;
  std::unique_ptr<RecordingIngest> connection;

  DirectConnection() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    peer = fds[1];
    connection = std::make_unique<RecordingIngest>(fds[0], recording);
    connection->openSession();
  }
  ~DirectConnection() {
    connection.reset();
    close(peer);
  }
  bool handle(uint8_t type, Bytes body, uint32_t timestamp = 0, int32_t streamId = 0) {
    RTMPPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    packet.m_packetType = type;
    packet.m_nTimeStamp = timestamp;
    packet.m_nInfoField2 = streamId;
    packet.m_nBodySize = uint32_t(body.size());
    packet.m_nBytesRead = packet.m_nBodySize;
    packet.m_body = body.empty() ? nullptr : reinterpret_cast<char*>(body.data());
    return connection->handlePacket(packet);
  }
};

TEST(IngestConnection, ExtendTimestampFollowsWrapsBothWays) {
  struct Step {
    uint32_t in;
    uint64_t out;
  };
  const Step steps[] = {
      {0x70000000, 0x70000000},  {0xF0000000, 0xF0000000},
      {0x00000010, 0x100000010},  // wrapped forward
      {0xFFFFFFF8, 0xFFFFFFF8},   // a late message from before the wrap
      {0x00000020, 0x100000020},
  };
  DirectConnection d;
  for (const Step& s : steps)
    EXPECT_EQ(d.connection->extendTimestamp(s.in), s.out) << std::hex << s.in;
}

// A first timestamp above 2^31 gives a negative time, and the stream then
// goes on from there instead of jumping 2^32 ms ahead at the next message.
TEST(IngestConnection, FirstTimestampAboveHalfRangeIsNegativeAndStaysContinuous) {
  constexpr int64_t kFirst = int64_t(0x90000000) - (int64_t(1) << 32);
  struct Step {
    uint32_t in;
    int64_t out;
  };
  const Step steps[] = {
      {0x90000000, kFirst}, {0x90000000, kFirst}, {0x90000021, kFirst + 0x21},
      {0xFFFFFFFF, -1},     {0x00000005, 5},
  };
  DirectConnection d;
  for (const Step& s : steps) {
    ASSERT_TRUE(d.handle(9, {0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65}, s.in));
    EXPECT_EQ(d.recording->videoFrames().back().dts, s.out * 1'000'000) << std::hex << s.in;
  }
}

TEST(IngestConnection, CompositionTimeIsSigned24BitMilliseconds) {
  struct Case {
    uint8_t b2, b3, b4;
    int64_t offsetNs;
  };
  const Case cases[] = {
      {0xFF, 0xFF, 0xFF, -1'000'000},
      {0x00, 0x00, 0x28, 40'000'000},
      {0x00, 0x00, 0x00, 0},
      {0x80, 0x00, 0x00, -8'388'608'000'000},
      {0x7F, 0xFF, 0xFF, 8'388'607'000'000},
  };
  for (const Case& c : cases) {
    DirectConnection d;
    ASSERT_TRUE(d.handle(9, {0x17, 0x01, c.b2, c.b3, c.b4, 0, 0, 0, 1, 0x65}, 1000));
    const auto frames = d.recording->videoFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dts, 1'000'000'000);
    EXPECT_EQ(frames[0].pts - frames[0].dts, c.offsetNs);
    EXPECT_EQ(frames[0].size, 5u);
  }
}

TEST(IngestConnection, AudioFramesBeforeAnySequenceHeaderAreForwarded) {
  DirectConnection d;
  ASSERT_TRUE(d.handle(8, {0xAF, 0x01, 0x21, 0x10}, 23));
  ASSERT_TRUE(d.handle(8, {0xAF, 0x00, 0x12, 0x10}, 23));
  ASSERT_TRUE(d.handle(8, {0xAF, 0x01, 0x21, 0x10, 0x05}, 46));
  const auto frames = d.recording->audioFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pts, 23'000'000);
  EXPECT_EQ(frames[0].bytes, (Bytes{0x21, 0x10}));
  EXPECT_EQ(frames[1].pts, 46'000'000);
  ASSERT_EQ(d.recording->audioParameters().size(), 1u);
}

TEST(IngestConnection, MessagesThatEndTheConnection) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes body;
    const char* text;  // empty: no log line expected
  };
  Bytes deep = amf::str("connect");
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x03, 0x00, 0x00});
  const Case cases[] = {
      {"empty body", 20, {}, "empty rtmp message"},
      {"chunk size short", 1, {0, 0, 1}, "invalid rtmp chunk size packet"},
      {"chunk size 0", 1, {0, 0, 0, 0}, "invalid rtmp chunk size packet"},
      {"chunk size 2^31", 1, {0x80, 0, 0, 0}, "invalid rtmp chunk size packet"},
      {"chunk size 2^32-1", 1, {0xFF, 0xFF, 0xFF, 0xFF}, "invalid rtmp chunk size packet"},
      {"control short", 4, {0}, "invalid rtmp control packet"},
      {"mp3 audio", 8, {0x2F, 0x01, 0x00}, "invalid audio codec config (codec = 2, size = 3)"},
      {"aac audio short", 8, {0xAF, 0x01}, "invalid audio codec config (codec = 10, size = 2)"},
      {"bad aac header", 8, {0xAF, 0x00, 0x0A, 0x10}, "unsupported audio object type 1"},
      {"vp6 video", 9, {0x14, 0x01, 0, 0, 0, 1}, "invalid video codec"},
      {"avc video short", 9, {0x17, 0x01, 0, 0}, "invalid video codec"},
      {"bad avc header",
       9,
       {0x17, 0x00, 0, 0, 0, 2, 0x4D, 0x40, 0x28, 0xFF},
       "unsupported h264 sequence version"},
      {"flex short", 17, {0}, "invalid rtmp flex packet"},
      {"command not a string", 20, amf::num(1), "invalid rtmp invoke packet"},
      {"command cut short", 20, {0x02, 0x00, 0x09, 'c'}, "error decoding rtmp invoke packet"},
      {"command without transaction", 20, amf::str("connect"), "invalid rtmp invoke packet"},
      {"transaction not a number", 20, amf::cat({amf::str("connect"), amf::str("1")}),
       "unexpected rtmp invoke property"},
      {"deeply nested command", 20, deep, "error decoding rtmp invoke packet"},
      {"connect without object", 20, amf::cat({amf::str("connect"), amf::num(1)}),
       "invalid rtmp connect message"},
      {"connect with null", 20, amf::cat({amf::str("connect"), amf::num(1), amf::null()}),
       "unexpected rtmp connect property"},
      {"connect to live", 20,
       amf::cat(
           {amf::str("connect"), amf::num(1), amf::object({amf::named("app", amf::str("live"))})}),
       "invalid rtmp app"},
      {"connect without app", 20, amf::cat({amf::str("connect"), amf::num(1), amf::object({})}),
       "invalid rtmp app"},
      {"connect to app2", 20,
       amf::cat(
           {amf::str("connect"), amf::num(1), amf::object({amf::named("app", amf::str("app2"))})}),
       "invalid rtmp app"},
      {"publish short", 20, amf::cat({amf::str("publish"), amf::num(5), amf::null()}),
       "invalid rtmp publish message"},
      {"publish on stream 0", 20,
       amf::cat({amf::str("publish"), amf::num(5), amf::null(), amf::str("key")}),
       "invalid stream id 0"},
  };
  for (const Case& c : cases) {
    varno::test::ScopedRecordingLogger log;
    DirectConnection d;
    EXPECT_FALSE(d.handle(c.type, c.body)) << c.name;
    if (*c.text) {
      EXPECT_TRUE(log->contains(c.text, basis::log::kError)) << c.name;
    }
  }
}

TEST(IngestConnection, MessagesThatAreAcceptedOrIgnored) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes body;
    const char* debugText;
  };
  const Case cases[] = {
      {"acknowledgement", 3, {0, 0, 1, 0}, ""},
      {"metadata", 18, amf::str("@setDataFrame"), ""},
      {"user control",
       4,
       {0, 3, 0, 0, 0, 1, 0, 0, 0, 100},
       "received unknown rtmp control packet type 3"},
      {"window ack size", 5, {0, 0, 1, 0}, "received unknown rtmp packet type 5"},
      {"avc end of sequence", 9, {0x17, 0x02, 0, 0, 0}, ""},
      {"unknown command", 20, amf::cat({amf::str("_checkbw"), amf::num(2)}),
       "received unknown invoke message '_checkbw'"},
      {"releaseStream", 20,
       amf::cat({amf::str("releaseStream"), amf::num(2), amf::null(), amf::str("key")}), ""},
      {"FCPublish", 20,
       amf::cat({amf::str("FCPublish"), amf::num(3), amf::null(), amf::str("key")}), ""},
      {"deleteStream", 20,
       amf::cat({amf::str("deleteStream"), amf::num(6), amf::null(), amf::num(1)}), ""},
      {"closeStream", 20, amf::cat({amf::str("closeStream"), amf::num(6)}), ""},
      {"flex command", 17, amf::cat({Bytes{0}, amf::str("FCUnpublish"), amf::num(7)}),
       "received unknown invoke message 'FCUnpublish'"},
  };
  for (const Case& c : cases) {
    varno::test::ScopedRecordingLogger log;
    DirectConnection d;
    EXPECT_TRUE(d.handle(c.type, c.body)) << c.name;
    if (*c.debugText) {
      EXPECT_TRUE(log->contains(c.debugText, basis::log::kDebug)) << c.name;
    }
  }
}

TEST(IngestConnection, ChunkSizeGoesToTheLibrary) {
  varno::test::ScopedRecordingLogger log;
  DirectConnection d;
  ASSERT_TRUE(d.handle(1, {0, 0, 0x10, 0}));
  EXPECT_EQ(d.connection->rtmp()->m_inChunkSize, 4096);
  EXPECT_TRUE(log->contains("set rtmp packet chunk size to 4096", basis::log::kDebug));
  ASSERT_TRUE(d.handle(1, {0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(d.connection->rtmp()->m_inChunkSize, 0x7FFFFFFF);
}

TEST(IngestConnection, InactiveConnectionEndsAtTheNextMessageAndStillCountsIt) {
  varno::test::ScopedRecordingLogger log;
  DirectConnection d;
  d.recording->active = false;
  EXPECT_FALSE(d.handle(3, Bytes(1000, 0)));
  EXPECT_TRUE(log->contains("cancelling connection", basis::log::kInfo));
  EXPECT_EQ(d.connection->bitrate(), 1000u);
}

TEST(IngestConnection, StreamKeyIsAskedOnceAndCannotChange) {
  DirectConnection d;
  const Bytes publishKey =
      amf::cat({amf::str("publish"), amf::num(5), amf::null(), amf::str("key"), amf::str("live")});
  ASSERT_TRUE(d.handle(20, publishKey, 0, 1));
  ASSERT_TRUE(d.handle(20, publishKey, 0, 1));  // answered again without asking
  EXPECT_EQ(d.recording->publishedKeys(), std::vector<std::string>{"key"});
  EXPECT_EQ(d.connection->streamId(), 1);

  varno::test::ScopedRecordingLogger log;
  EXPECT_FALSE(d.handle(20, publishKey, 0, 2));
  EXPECT_TRUE(log->contains("invalid stream id 2"));
  EXPECT_FALSE(d.handle(
      20, amf::cat({amf::str("publish"), amf::num(5), amf::null(), amf::str("other")}), 0, 1));
  EXPECT_TRUE(log->contains("attempted stream key change", basis::log::kError));
  EXPECT_FALSE(
      d.handle(20, amf::cat({amf::str("publish"), amf::num(5), amf::null(), amf::num(1)}), 0, 1));
  EXPECT_FALSE(log->contains("unexpected rtmp publish property"));  // a key was accepted before
}

TEST(IngestConnection, RefusedOrMissingKeys) {
  struct Case {
    Bytes key;
    const char* text;
  };
  const Case cases[] = {
      {amf::str("wrong"), ""},
      {amf::str(""), "missing stream key"},
      {amf::num(1), "unexpected rtmp publish property"},
  };
  for (const Case& c : cases) {
    varno::test::ScopedRecordingLogger log;
    DirectConnection d;
    EXPECT_FALSE(
        d.handle(20, amf::cat({amf::str("publish"), amf::num(5), amf::null(), c.key}), 0, 1));
    if (*c.text) {
      EXPECT_TRUE(log->contains(c.text, basis::log::kError));
    }
  }
}

// --- Over TCP with a raw client: the reply bytes --------------------------

Bytes header0(uint8_t chunkStream, uint8_t type, uint32_t size, uint32_t streamId = 0) {
  return {chunkStream,
          0,
          0,
          0,
          uint8_t(size >> 16),
          uint8_t(size >> 8),
          uint8_t(size),
          type,
          uint8_t(streamId),
          uint8_t(streamId >> 8),
          uint8_t(streamId >> 16),
          uint8_t(streamId >> 24)};
}
// A message as the server chunks it (the 4096-byte chunks it announces),
// after the given header.
Bytes chunked(Bytes header, const Bytes& body, uint8_t chunkStream) {
  constexpr size_t kChunk = 4096;
  for (size_t i = 0; i < body.size(); i += kChunk) {
    if (i > 0) header.push_back(uint8_t(0xC0 | chunkStream));
    header.insert(header.end(), body.begin() + long(i),
                  body.begin() + long(std::min(body.size(), i + kChunk)));
  }
  return header;
}
Bytes mediumCommand(const Bytes& body) {
  const uint32_t size = uint32_t(body.size());
  return chunked({0x43, 0, 0, 0, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 20}, body,
                 3);
}

using Server = varno::test::RecordingIngestServer;

TEST(IngestConnection, ConnectIsAnsweredByteForByte) {
  Server server;
  RawRtmpClient client(server.port());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.connectApp("app", 1));

  const Bytes connectResult = amf::cat(
      {amf::str("_result"), amf::num(1),
       amf::object({amf::named("fmsVer", amf::str("Korvane Media Broadcast Server/0,0,0"))}),
       amf::object({amf::named("level", amf::str("status")),
                    amf::named("code", amf::str("NetConnection.Connect.Success")),
                    amf::named("description", amf::str("Connection succeeded.")),
                    amf::named("objectEncoding", amf::num(0))})});
  const Bytes expected = amf::cat({
      header0(2, 5, 4),
      {0x00, 0x26, 0x25, 0xA0},  // window acknowledgement size 2,500,000
      header0(2, 6, 5),
      {0x00, 0x26, 0x25, 0xA0, 0x02},  // peer bandwidth, dynamic
      header0(2, 1, 4),
      {0x00, 0x00, 0x10, 0x00},  // our chunk size, 4096
      mediumCommand(connectResult),
  });
  EXPECT_EQ(client.read(expected.size()), expected);

  ASSERT_TRUE(client.command(0, amf::cat({amf::str("createStream"), amf::num(4), amf::null()})));
  const Bytes createResult = amf::cat({amf::str("_result"), amf::num(4), amf::null(), amf::num(3)});
  EXPECT_EQ(client.read(8 + createResult.size()), mediumCommand(createResult));

  ASSERT_TRUE(client.command(3, amf::cat({amf::str("publish"), amf::num(5), amf::null(),
                                          amf::str("key"), amf::str("live")})));
  const Bytes status =
      amf::cat({amf::str("onStatus"), amf::num(0), amf::null(),
                amf::object({amf::named("level", amf::str("status")),
                             amf::named("code", amf::str("NetStream.Publish.Start")),
                             amf::named("description", amf::str(""))})});
  const Bytes statusBytes = chunked(header0(3, 20, uint32_t(status.size()), 3), status, 3);
  EXPECT_EQ(client.read(statusBytes.size()), statusBytes);
  EXPECT_EQ(server.recording->publishedKeys(), std::vector<std::string>{"key"});

  // The same key again: the status once more; another key ends the connection.
  ASSERT_TRUE(client.command(
      3, amf::cat({amf::str("publish"), amf::num(6), amf::null(), amf::str("key")})));
  EXPECT_EQ(client.read(statusBytes.size()).size(), statusBytes.size());
  ASSERT_TRUE(client.command(
      3, amf::cat({amf::str("publish"), amf::num(7), amf::null(), amf::str("other")})));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(server.recording->publishedKeys(), std::vector<std::string>{"key"});
}

TEST(IngestConnection, RefusedAppClosesWithoutReply) {
  varno::test::ScopedRecordingLogger log;
  Server server;
  RawRtmpClient client(server.port());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.connectApp("live"));
  EXPECT_TRUE(client.read(1, 3000ms).empty());
  EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
  EXPECT_TRUE(log->contains("invalid rtmp app", basis::log::kError));
  EXPECT_TRUE(log->contains("client RawTest/1.0 connecting from 127.0.0.1", basis::log::kInfo));
}

TEST(IngestConnection, HandshakeWithWrongVersionFails) {
  varno::test::ScopedRecordingLogger log;
  Server server;
  RawRtmpClient client(server.port());
  Bytes c0c1(1537, 0);
  c0c1[0] = 6;  // RTMPE
  ASSERT_TRUE(client.send(c0c1));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
  EXPECT_TRUE(log->contains("rtmp handshake failed", basis::log::kError));
}

TEST(IngestConnection, SilentClientIsDroppedAfterHalfASecond) {
  varno::test::ScopedRecordingLogger log;
  Server server;
  // Taken before connecting: the server's wait cannot start earlier.
  const auto start = std::chrono::steady_clock::now();
  RawRtmpClient client(server.port());
  EXPECT_TRUE(client.closedByPeer(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
  EXPECT_TRUE(log->contains("new tcp connection select timed out", basis::log::kWarning));
}

TEST(IngestConnection, ProxyLineNamesTheClient) {
  varno::test::ScopedRecordingLogger log;
  Server server;
  RawRtmpClient client(server.port());
  ASSERT_TRUE(client.send("PROXY TCP4 203.0.113.9 127.0.0.1 40000 1935\r\n"));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.connectApp("app"));
  EXPECT_FALSE(client.read(16).empty());
  EXPECT_TRUE(log->contains("client RawTest/1.0 connecting from 203.0.113.9", basis::log::kInfo));
}

TEST(IngestConnection, EndlessHeaderIsCutOff) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"one long line", std::string(600, 'x')},
      {"many short lines",
       [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "X a b\n";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    varno::test::ScopedRecordingLogger log;
    Server server;
    RawRtmpClient client(server.port());
    ASSERT_TRUE(client.send(c.text));
    EXPECT_TRUE(client.closedByPeer()) << c.name;
    EXPECT_TRUE(server.recording->waitForEnded(1, 30s)) << c.name;
    EXPECT_TRUE(log->contains("error receiving connection headers", basis::log::kError)) << c.name;
  }
}

// librtmp would fill the first message's body with the second one's larger
// size (a heap overflow); the connection refuses the interruption instead.
TEST(IngestConnection, NewMessageBeforeThePreviousEndedIsRefused) {
  struct Case {
    const char* name;
    uint8_t format;
  };
  for (const Case& c :
       {Case{"full header", 0x00}, Case{"medium header", 0x40}, Case{"small header", 0x80}}) {
    varno::test::ScopedRecordingLogger log;
    Server server;
    RawRtmpClient client(server.port());
    ASSERT_TRUE(client.handshake());
    Bytes first = varno::test::chunkMessage(4, 9, 1, 0, Bytes(300, 0x17));
    first.resize(12 + 128);  // the first of three chunks
    ASSERT_TRUE(client.send(first));
    Bytes second = varno::test::chunkMessage(4, 9, 1, 0, Bytes(1000, 0x41));
    second[0] = uint8_t(c.format | 4);
    if (c.format == 0x40) second.erase(second.begin() + 8, second.begin() + 12);  // no stream id
    if (c.format == 0x80) second.erase(second.begin() + 4, second.begin() + 12);  // timestamp only
    ASSERT_TRUE(client.send(second));
    EXPECT_TRUE(client.closedByPeer()) << c.name;
    EXPECT_TRUE(server.recording->waitForEnded(1, 30s)) << c.name;
    EXPECT_TRUE(log->contains("new rtmp message on chunk stream 4 before the previous one ended",
                              basis::log::kError))
        << c.name;
  }
}

// A read that fails inside a continuation chunk leaves the packet pointing at
// the body the library keeps; freeing it as well was a double free.
TEST(IngestConnection, PublisherHangingUpInsideAContinuationChunkEndsCleanly) {
  for (bool cancel : {false, true}) {
    Server server;
    RawRtmpClient client(server.port());
    ASSERT_TRUE(client.handshake());
    Bytes partial = varno::test::chunkMessage(4, 9, 1, 0, Bytes(300, 0x17));
    partial.resize(12 + 128 + 1 + 50);  // first chunk, then part of the second
    ASSERT_TRUE(client.send(partial));
    // The connection has read the partial chunk and waits for its rest.
    ASSERT_TRUE(varno::test::WaitForPeerToReadAll(client.fd()));
    if (cancel)
      server.acceptor.stop();
    else
      client.close();
    EXPECT_TRUE(server.recording->waitForEnded(1, 30s)) << cancel;
  }
}

// cancel (through the acceptor's stop) returns run quickly in every phase.
// Without the cancel, a read blocked mid-handshake or mid-message would wait
// for the peer forever; the bound on stop's time is generous for a loaded
// machine.
TEST(IngestConnection, StopReturnsPromptlyIdleAndMidHandshakeAndMidMessage) {
  struct Case {
    const char* name;
    std::function<void(RawRtmpClient&)> prepare;
  };
  const Case cases[] = {
      {"idle-after-connect",
       [](RawRtmpClient& c) {
         ASSERT_TRUE(c.handshake());
         ASSERT_TRUE(c.connectApp("app"));
         c.read(16);
       }},
      {"mid-handshake", [](RawRtmpClient& c) { ASSERT_TRUE(c.send(Bytes(700, 3))); }},
      {"mid-message",
       [](RawRtmpClient& c) {
         ASSERT_TRUE(c.handshake());
         Bytes partial = varno::test::chunkMessage(4, 9, 1, 0, Bytes(100000, 0x17));
         partial.resize(60);  // header and part of the first chunk
         ASSERT_TRUE(c.send(partial));
       }},
  };
  for (const Case& c : cases) {
    Server server;
    RawRtmpClient client(server.port());
    c.prepare(client);
    // The connection has read what was sent and waits for more.
    ASSERT_TRUE(varno::test::WaitForPeerToReadAll(client.fd())) << c.name;
    const auto start = std::chrono::steady_clock::now();
    server.acceptor.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    ::testing::Test::RecordProperty(
        std::string("stop_ms_") + c.name,
        int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 2s) << c.name << ": "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_TRUE(server.recording->waitForEnded(1, 0ms)) << c.name;
  }
}

}  // namespace
