// The player's chunked reply over real loopback connections: the exact
// header, the chunk framing, a chunk that stalls in the socket, a slow player
// that makes the session purge, a bad stream key, and the player leaving.
#include "varno/viewer_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "media/support/H264Samples.h"
#include "media/support/Mp4Inspect.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"
#include "varno/headless_platform.hpp"
#include "viewer_test_support.h"

namespace {

using viewer_test::parse_chunked_reply;

// The player's end of the connection: reads everything on a thread of its
// own, at most `bytes_per_second` when given.
class viewer_player {
 public:
  viewer_player(int fd, size_t bytes_per_second = 0) : fd_(fd), rate_(bytes_per_second) {
    thread_ = std::thread([this] { run(); });
  }
  ~viewer_player() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  // Closes the player's end now.
  void leave() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    thread_ = std::thread([] {});
  }

 private:
  void run() {
    char buffer[65536];
    const size_t step = rate_ == 0 ? sizeof buffer : rate_ / 10;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, step, 0);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(buffer, size_t(n));
      }
      if (rate_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int fd_;
  const size_t rate_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string bytes_;
  std::thread thread_;
};

// A connected pair: the session's socket on `io`, the player's descriptor.
boost::asio::ip::tcp::socket viewer_connect(boost::asio::io_context& io, int* player_fd,
                                            int player_receive_buffer = 0) {
  int client = -1, server = -1;
  varno::test::TcpPair(&client, &server);
  if (player_receive_buffer > 0) {
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &player_receive_buffer,
                 sizeof player_receive_buffer);
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &player_receive_buffer,
                 sizeof player_receive_buffer);
  }
  *player_fd = client;
  return boost::asio::ip::tcp::socket(io, boost::asio::ip::tcp::v4(), server);
}

void viewer_write(viewer_session& session, const std::string& bytes) {
  std::string copy = bytes;
  EXPECT_EQ(viewer_session::avio_write_packet(&session, reinterpret_cast<uint8_t*>(copy.data()),
                                              int(copy.size())),
            int(copy.size()));
}

void viewer_on_io(boost::asio::io_context& io, const std::function<void()>& work) {
  std::promise<void> done;
  boost::asio::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// A session on a new connection (the player's end in `player_fd`), already
// listening for the player leaving.
std::shared_ptr<viewer_session> viewer_listening(viewer_test::io_rig& rig, int* player_fd,
                                                 platform_api* platform = nullptr,
                                                 int player_receive_buffer = 0) {
  auto session = std::make_shared<viewer_session>(
      viewer_connect(rig.io(), player_fd, player_receive_buffer), true, platform, nullptr);
  viewer_on_io(rig.io(), [&] { session->wait_for_error(); });
  return session;
}

TEST(ViewerSessionReply, HeaderThenChunksCarryEveryBufferInOrder) {
  viewer_test::io_rig rig;
  headless_platform platform;
  int fd = -1;
  auto session = viewer_listening(rig, &fd, &platform);
  viewer_player player(fd);

  // Bursts of buffers of mixed sizes (empty ones among them); each burst
  // waits until the player has it, so chunks carry one or several buffers.
  std::string expected;
  uint32_t seed = 7;
  size_t bursts_with_bytes = 0;
  for (int burst = 0; burst < 40; ++burst) {
    const size_t before = expected.size();
    for (int i = 0; i < 1 + burst % 7; ++i) {
      seed = seed * 1103515245u + 12345u;
      const size_t size = (burst + i) % 9 == 0 ? 0 : 1 + seed % 6000;
      std::string buffer(size, char('a' + (burst + i) % 26));
      expected += buffer;
      viewer_write(*session, buffer);
    }
    if (expected.size() > before) ++bursts_with_bytes;
    ASSERT_TRUE(varno::test::WaitFor(
        [&] { return parse_chunked_reply(player.bytes()).data.size() == expected.size(); }));
  }
  const auto reply = parse_chunked_reply(player.bytes(), false);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.header, viewer_session::response_header);
  EXPECT_EQ(reply.header,
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
            "Connection: keep-alive\r\nCache-Control: no-cache\r\n\r\n");
  EXPECT_EQ(reply.data, expected);
  EXPECT_TRUE(reply.ends_at_chunk_end);
  // Each burst with bytes is a chunk of its own at least (one with only an
  // empty buffer frames nothing).
  EXPECT_GE(reply.chunks, bursts_with_bytes);
  EXPECT_EQ(session->get_session_status(), 0);
  EXPECT_TRUE(session->is_streamer_online());

  viewer_on_io(rig.io(), [&] { session->stop(); });
  // The read's completion still holds the session until it has run.
  std::weak_ptr<viewer_session> gone = session;
  session.reset();
  ASSERT_TRUE(varno::test::WaitFor([&] { return gone.expired(); }));
  rig.stop();
  const auto shown = platform.notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Streamer is online");
  EXPECT_EQ(shown[1].text, "Disconnected from the streamer");
}

// A first chunk too big for the socket stays in flight; three buffers
// written meanwhile travel as one later chunk, and the first chunk goes on
// where its partial sends stopped, without a second header.
TEST(ViewerSessionReply, BuffersWrittenWhileAChunkStallsShareTheNextChunk) {
  viewer_test::io_rig rig;
  int fd = -1;
  auto session = viewer_listening(rig, &fd);

  const std::string big(8u << 20, 'B');
  viewer_write(*session, big);
  // The first chunk is open (its first bytes reached the player's socket)
  // before the others arrive.
  ASSERT_TRUE(varno::test::WaitFor([&] {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 &&
           size_t(unread) > viewer_session::response_header.size();
  }));
  viewer_write(*session, "one");
  viewer_write(*session, "two!");
  viewer_write(*session, "three");
  viewer_player player(fd);
  const std::string expected_tail = "\r\nc\r\nonetwo!three";
  ASSERT_TRUE(varno::test::WaitFor([&] {
    return player.bytes().size() >=
           viewer_session::response_header.size() + 8 + big.size() + expected_tail.size();
  }));
  const std::string bytes = player.bytes();
  const auto reply = parse_chunked_reply(bytes, false);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.chunks, 2u);
  EXPECT_EQ(bytes.substr(viewer_session::response_header.size(), 8), "800000\r\n");
  EXPECT_EQ(bytes.substr(bytes.size() - expected_tail.size()), expected_tail);
  viewer_on_io(rig.io(), [&] { session->stop(); });
}

TEST(ViewerSessionReply, SlowPlayerPurgesWithValidFramingAndStatusThreeOnce) {
  varno::test::ScopedRecordingLogger log;
  viewer_test::io_rig rig;
  int fd = -1;
  auto session = viewer_listening(rig, &fd, nullptr, 16384);
  viewer_player player(fd, 100000);

  // Numbered buffers (a 4-byte index, then filler), written far faster
  // than 100 kB/s.
  constexpr size_t kBuffer = 2000;
  constexpr uint32_t kCount = 600;
  for (uint32_t i = 0; i < kCount; ++i) {
    std::string buffer(kBuffer, char('a' + i % 26));
    for (int b = 0; b < 4; ++b) buffer[size_t(b)] = char((i >> (24 - 8 * b)) & 0xff);
    viewer_write(*session, buffer);
  }
  EXPECT_GT(session->purged_buffers(), 0u);
  EXPECT_TRUE(log->contains("too large. Purging."));
  EXPECT_EQ(session->get_session_status(), 3);
  EXPECT_EQ(session->get_session_status(), 0);

  // The chunk in flight may still hold a full queue's worth: once it is out,
  // a write goes through again.
  ASSERT_TRUE(varno::test::WaitFor([&] { return session->queued_buffers() == 0; },
                                   std::chrono::seconds(60)));
  viewer_write(*session, "END");
  ASSERT_TRUE(varno::test::WaitFor(
      [&] {
        const auto reply = parse_chunked_reply(player.bytes());
        return reply.data.size() >= 3 && reply.data.compare(reply.data.size() - 3, 3, "END") == 0;
      },
      std::chrono::seconds(60)));
  const auto reply = parse_chunked_reply(player.bytes(), false);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(reply.ends_at_chunk_end);
  // What arrived is whole buffers in the order written, some left out.
  const std::string data = reply.data.substr(0, reply.data.size() - 3);
  ASSERT_EQ(data.size() % kBuffer, 0u);
  int64_t last = -1;
  for (size_t at = 0; at < data.size(); at += kBuffer) {
    uint32_t index = 0;
    for (int b = 0; b < 4; ++b)
      index = index << 8 | static_cast<unsigned char>(data[at + size_t(b)]);
    ASSERT_LT(index, kCount);
    EXPECT_EQ(data.compare(at + 4, kBuffer - 4, std::string(kBuffer - 4, char('a' + index % 26))),
              0);
    EXPECT_GT(int64_t(index), last);
    last = index;
  }
  EXPECT_LT(data.size(), kCount * kBuffer);
  EXPECT_EQ(session->get_session_status(), 0);
  viewer_on_io(rig.io(), [&] { session->stop(); });
}

// A chunk that took the whole queue (the I/O thread was busy while a full
// queue's worth was written) is sent; once it is out, later writes are sent
// too instead of counting its buffers against the queue.
TEST(ViewerSessionReply, AChunkOfAFullQueueDoesNotHoldUpLaterWrites) {
  viewer_test::io_rig rig;
  int fd = -1;
  auto session = viewer_listening(rig, &fd);
  viewer_player player(fd);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(rig.io(), [released] { released.wait(); });
  for (size_t i = 0; i < viewer_session::max_queued_buffers; ++i) viewer_write(*session, "q");
  release.set_value();
  ASSERT_TRUE(varno::test::WaitFor([&] { return session->queued_buffers() == 0; }));
  for (int i = 0; i < 3; ++i) viewer_write(*session, "later");
  ASSERT_TRUE(varno::test::WaitFor([&] {
    const auto reply = parse_chunked_reply(player.bytes());
    return reply.data.size() >= 115;
  }));
  const auto reply = parse_chunked_reply(player.bytes(), false);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.data, std::string(100, 'q') + "laterlaterlater");
  EXPECT_EQ(session->purged_buffers(), 0u);
  viewer_on_io(rig.io(), [&] { session->stop(); });
}

TEST(ViewerSessionReply, BadStreamKeysAreRefusedBeforeAnyByteIsWritten) {
  viewer_test::io_rig rig;
  const std::string hex63(63, 'a');
  for (const std::string& key : {std::string(), std::string("xyz"), hex63, hex63 + "ab",
                                 "0x" + hex63, std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(key);
    int fd = -1;
    auto socket = viewer_connect(rig.io(), &fd);
    try {
      std::make_shared<viewer_session>(std::move(socket), key, "127.0.0.1:3004", false, nullptr,
                                       nullptr, PeerNetworkConfig{});
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), 33);
      EXPECT_STREQ(e.what(), "Stream key must be a 32 byte, hex-encoded string.");
    }
    // The connection is still the caller's, and nothing was written on it.
    EXPECT_TRUE(socket.is_open());
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0);
    ::close(fd);
  }
}

TEST(ViewerSessionReply, PlayerLeavingClosesTheSession) {
  varno::test::ScopedRecordingLogger log;
  viewer_test::io_rig rig;
  int fd = -1;
  auto session = viewer_listening(rig, &fd);
  viewer_player player(fd);
  viewer_write(*session, "first");
  ASSERT_TRUE(
      varno::test::WaitFor([&] { return parse_chunked_reply(player.bytes()).data == "first"; }));
  player.leave();
  ASSERT_TRUE(varno::test::WaitFor([&] { return log->contains("player connection ended"); }));
  // Later output is only queued: the socket is closed.
  for (int i = 0; i < 5; ++i) viewer_write(*session, "later");
  std::weak_ptr<viewer_session> weak = session;
  session.reset();
  // Nothing but the one-byte read held it; that read has ended.
  EXPECT_TRUE(varno::test::WaitFor([&] { return weak.expired(); }));
}

// The end of a reply (the broadcast ended): what is queued goes out, then the
// body's last chunk, then the connection closes; output after the end is
// dropped. With nothing sent yet the body is the last chunk alone.
TEST(ViewerSessionReply, FinishSendsTheQueueThenTheLastChunkAndCloses) {
  struct Case {
    std::vector<std::string> before;
    std::string body;
  };
  const std::string big(300000, 'b');
  const Case cases[] = {
      {{}, "0\r\n\r\n"},
      {{"one"}, "3\r\none\r\n0\r\n\r\n"},
      {{"one", "", big, "two"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.size());
    viewer_test::io_rig rig;
    int fd = -1;
    auto session = viewer_listening(rig, &fd);
    // A slow player: the big buffer's chunk is still in flight when the end
    // is asked for.
    viewer_player player(fd, c.before.size() > 2 ? 600000 : 0);
    std::string expected;
    for (const auto& buffer : c.before) {
      viewer_write(*session, buffer);
      expected += buffer;
    }
    viewer_on_io(rig.io(), [&] { session->finish(); });
    viewer_write(*session, "after the end");
    ASSERT_TRUE(varno::test::WaitFor([&] {
      const std::string bytes = player.bytes();
      return bytes.size() >= 5 && bytes.compare(bytes.size() - 5, 5, "0\r\n\r\n") == 0;
    })) << player.bytes().size();
    const std::string bytes = player.bytes();
    ASSERT_EQ(
        bytes.compare(0, viewer_session::response_header.size(), viewer_session::response_header),
        0);
    const std::string body = bytes.substr(viewer_session::response_header.size());
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
    // Everything before the last chunk is the queued data in valid chunks.
    const size_t last = body.size() - (expected.empty() ? 5 : 7);
    if (!expected.empty()) {
      EXPECT_EQ(body.compare(last, 7, "\r\n0\r\n\r\n"), 0);
    }
    const auto reply = parse_chunked_reply(
        viewer_session::response_header + body.substr(0, expected.empty() ? 0 : last), false);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.data, expected);
    // The session closed its end: nothing holds it once it is dropped.
    std::weak_ptr<viewer_session> weak = session;
    session.reset();
    EXPECT_TRUE(varno::test::WaitFor([&] { return weak.expired(); }));
  }
}

// One reply carries one MP4. When the stream's parameters change (another
// SPS here), the muxer completes its MP4 and the reply ends as the end of a
// broadcast ends it: last chunk, connection closed. The player holds one
// whole MP4 with every frame it was sent, the status says once that the
// player must ask again, and nothing the muxer is fed later reaches it.
// The muxer's MP4 ends where the stream's parameters change, or where its
// broadcast ended and another began (the Peer's new session): the reply ends
// after one whole MP4 and the status says so once.
TEST(ViewerSessionReply, NewStreamParametersOrANewBroadcastEndTheReplyAfterOneWholeMp4) {
  using varno::test::kHighSps;
  using varno::test::kMainPps;
  using varno::test::kMainSps;
  struct Case {
    const char* name;
    void (*end)(media::EncodedVideoReceiverInterface& video);
  };
  const Case cases[] = {
      {"new stream parameters",
       [](media::EncodedVideoReceiverInterface& video) {
         video.receiveEncodedVideoParameters(4, kHighSps.data(), kHighSps.size(), kMainPps.data(),
                                             kMainPps.size());
       }},
      {"a new broadcast",
       [](media::EncodedVideoReceiverInterface& video) { video.endEncodedVideo(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewer_test::io_rig rig;
    int fd = -1;
    auto session = viewer_listening(rig, &fd);
    viewer_player player(fd);
    auto audio = session->audio_receiver();
    auto video = session->video_receiver();
    auto feed = [&](int first, int last) {
      for (int i = first; i <= last; ++i) {
        const auto frame = varno::test::SizedAccessUnit(i % 25 == 0, uint8_t(i), 5000);
        const int64_t time = i * int64_t(40'000'000);  // 25 frames/s
        video->receiveEncodedVideoFrame(frame.data(), frame.size(), time, time);
        const uint8_t packet[] = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c, uint8_t(i)};
        audio->receiveEncodedAudioPacket(packet, sizeof packet, time);
      }
    };
    audio->receiveEncodedAudioParameters(media::kCodecAclc, 2, 44100);
    video->receiveEncodedVideoParameters(4, kMainSps.data(), kMainSps.size(), kMainPps.data(),
                                         kMainPps.size());
    feed(0, 49);
    EXPECT_EQ(session->get_session_status(), 0);
    c.end(*video);
    feed(50, 99);
    ASSERT_TRUE(varno::test::WaitFor([&] {
      const std::string bytes = player.bytes();
      return bytes.size() >= 7 && bytes.compare(bytes.size() - 7, 7, "\r\n0\r\n\r\n") == 0;
    })) << player.bytes().size();
    const std::string bytes = player.bytes();
    const auto reply = parse_chunked_reply(bytes.substr(0, bytes.size() - 7), false);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(varno::test::LiveMp4Fault(reply.data), "");
    size_t samples = 0;
    for (const auto& fragment : varno::test::Fragments(reply.data))
      for (const auto& run : fragment.runs) samples += run.samples;
    EXPECT_EQ(samples, 100u);  // 50 frames and 50 audio packets
    EXPECT_EQ(session->get_session_status(), 3);
    EXPECT_EQ(session->get_session_status(), 0);
    feed(100, 120);
    std::weak_ptr<viewer_session> weak = session;
    audio.reset();
    video.reset();
    session.reset();
    EXPECT_TRUE(varno::test::WaitFor([&] { return weak.expired(); }));
    EXPECT_EQ(player.bytes(), bytes);
  }
}

}  // namespace
