// The viewer session from several threads at once, as the program runs it:
// muxer output from the feeding threads, status polls and chat from others,
// sends and the close on the I/O thread. ThreadSanitizer runs these.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "basis/log/Log.h"
#include "media/support/H264Samples.h"
#include "media/support/Mp4Inspect.h"
#include "support/LoopbackSockets.h"
#include "support/Wait.h"
#include "varno/headless_platform.hpp"
#include "varno/viewer_session.hpp"
#include "viewer_test_support.h"

namespace {

TEST(ViewerSessionConcurrent, WritesPollsChatAndStopOverlap) {
  viewer_test::io_rig rig;
  headless_platform platform;
  int client = -1, server = -1;
  varno::test::TcpPair(&client, &server);
  auto session = std::make_shared<viewer_session>(
      boost::asio::ip::tcp::socket(rig.io(), boost::asio::ip::tcp::v4(), server), true, &platform,
      nullptr);
  boost::asio::post(rig.io(), [session] { session->wait_for_error(); });

  std::atomic<bool> done{false};
  std::string received;
  std::thread player([&] {
    char buffer[65536];
    while (!done) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, size_t(n));
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> written{0};
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::string buffer(1000 + 100 * w, char('x' + w));
      for (int i = 0; i < 400; ++i) {
        viewer_session::avio_write_packet(session.get(), reinterpret_cast<uint8_t*>(buffer.data()),
                                          int(buffer.size()));
        ++written;
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::thread poller([&] {
    live::proto::ChatMessage message;
    message.set_username("viewer");
    message.set_message("hello");
    std::deque<live::proto::ChatMessage> out;
    while (!done) {
      session->get_session_status();
      session->is_streamer_online();
      session->receiveChatMessage(message);
      session->pop_chat_messages(out, 0);
    }
  });
  // The stop lands while both writers and the poller are busy.
  EXPECT_TRUE(varno::test::WaitFor([&] { return written.load() >= 100; }));
  std::promise<void> stopped;
  boost::asio::post(rig.io(), [&] {
    session->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  for (auto& t : writers) t.join();
  done = true;
  poller.join();
  player.join();
  ::close(client);
  const auto reply = viewer_test::parse_chunked_reply(received);
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.header, viewer_session::response_header);
  std::weak_ptr<viewer_session> weak = session;
  session.reset();
  rig.stop();
  EXPECT_TRUE(weak.expired());
}


// Notes the thread the session's destructor runs on, and holds the
// destructor until the feeding thread has stopped calling into the session
// (as the peer source's stop does in the program).
class destructor_watch : public basis::log::LoggerInterface {
 public:
  void log(basis::log::Message message) override {
    if (message.text != "viewer_session destructor called") return;
    std::unique_lock<std::mutex> lock(mutex_);
    destroyed_on_ = std::this_thread::get_id();
    destroyed_ = true;
    changed_.notify_all();
    if (destroyed_on_ != feeder_) changed_.wait(lock, [this] { return feeder_done_; });
  }
  void set_feeder(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    feeder_ = id;
  }
  bool destroyed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_;
  }
  void feeder_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    feeder_done_ = true;
    changed_.notify_all();
  }
  bool destroyed_on_feeder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_ && destroyed_on_ == feeder_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id feeder_;
  std::thread::id destroyed_on_;
  bool destroyed_ = false;
  bool feeder_done_ = false;
};

// In the program the muxer's output reaches the session on the session's own
// task thread, which its destructor joins: a session destroyed there ends
// the process ("Resource deadlock avoided"). The feeding thread must never
// hold the last reference, however the owner's release and the muxer's
// output interleave.
TEST(ViewerSessionConcurrent, TheFeedingThreadNeverDestroysTheSession) {
  viewer_test::io_rig rig;
  headless_platform platform;
  const int previous_level = basis::log::gLevel.exchange(basis::log::kDebug);
  int on_feeder = 0;
  for (int round = 0; round < 200; ++round) {
    auto watch = std::make_shared<destructor_watch>();
    basis::log::SetLogger(watch);
    int client = -1, server = -1;
    varno::test::TcpPair(&client, &server);
    auto session = std::make_shared<viewer_session>(
        boost::asio::ip::tcp::socket(rig.io(), boost::asio::ip::tcp::v4(), server), true,
        &platform, nullptr);
    // A player that has gone: nothing is sent, so no send holds the session.
    session->stop();
    std::atomic<int> fed{0};
    viewer_session* raw = session.get();
    std::thread feeder([&] {
      watch->set_feeder(std::this_thread::get_id());
      std::string buffer(700, 'x');
      while (!watch->destroyed()) {
        viewer_session::avio_write_packet(raw, reinterpret_cast<uint8_t*>(buffer.data()),
                                          int(buffer.size()));
        ++fed;
      }
      watch->feeder_done();
    });
    ASSERT_TRUE(varno::test::WaitFor([&] { return fed.load() >= 50 + round % 7; }));
    session.reset();
    feeder.join();
    on_feeder += watch->destroyed_on_feeder();
    basis::log::SetLogger(nullptr);
    ::close(client);
  }
  basis::log::gLevel.exchange(previous_level);
  rig.stop();
  EXPECT_EQ(on_feeder, 0) << "of 200 sessions destroyed on the thread feeding them";
}

// The muxer fed from an audio and a video thread while a third gives it new
// video parameters and the broadcast's end (finish) comes on the I/O thread,
// status polls running all the while: the reply ends once, with one whole
// MP4 before its last chunk, whichever end comes first.
TEST(ViewerSessionConcurrent, NewParametersAndTheBroadcastsEndMeetInOneEndOfTheReply) {
  using varno::test::kHighSps;
  using varno::test::kMainPps;
  using varno::test::kMainSps;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    viewer_test::io_rig rig;
    int client = -1, server = -1;
    varno::test::TcpPair(&client, &server);
    auto session = std::make_shared<viewer_session>(
        boost::asio::ip::tcp::socket(rig.io(), boost::asio::ip::tcp::v4(), server), true, nullptr,
        nullptr);
    boost::asio::post(rig.io(), [session] { session->wait_for_error(); });
    std::string received;
    std::thread player([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, size_t(n));
    });
    auto audio = session->audio_receiver();
    auto video = session->video_receiver();
    audio->receiveEncodedAudioParameters(media::kCodecAclc, 2, 44100);
    video->receiveEncodedVideoParameters(4, kMainSps.data(), kMainSps.size(), kMainPps.data(),
                                         kMainPps.size());
    std::atomic<bool> done{false};
    std::thread video_feed([&] {
      for (int i = 0; i < 60; ++i) {
        const auto frame = varno::test::SizedAccessUnit(i % 25 == 0, uint8_t(i), 3000);
        const int64_t time = i * int64_t(40'000'000);
        video->receiveEncodedVideoFrame(frame.data(), frame.size(), time, time);
      }
    });
    std::thread audio_feed([&] {
      const uint8_t packet[] = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c, 0};
      for (int i = 0; i < 100; ++i)
        audio->receiveEncodedAudioPacket(packet, sizeof packet, i * int64_t(23'219'955));
    });
    std::thread change([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
      video->receiveEncodedVideoParameters(4, kHighSps.data(), kHighSps.size(), kMainPps.data(),
                                           kMainPps.size());
    });
    std::thread poller([&] {
      while (!done) session->get_session_status();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (round % 7)));
    boost::asio::post(rig.io(), [session] { session->finish(); });
    for (auto* t : {&video_feed, &audio_feed, &change}) t->join();
    player.join();  // the session closed the connection after the last chunk
    done = true;
    poller.join();
    ASSERT_GE(received.size(), 5u);
    EXPECT_EQ(received.compare(received.size() - 5, 5, "0\r\n\r\n"), 0);
    const size_t end_mark = received.size() > 5 + viewer_session::response_header.size() ? 7 : 5;
    const auto reply =
        viewer_test::parse_chunked_reply(received.substr(0, received.size() - end_mark), false);
    ASSERT_TRUE(reply.ok) << reply.error;
    if (!reply.data.empty()) {
      EXPECT_EQ(varno::test::LiveMp4Fault(reply.data), "");
    }
    ::close(client);
    std::weak_ptr<viewer_session> weak = session;
    audio.reset();
    video.reset();
    session.reset();
    // The read that notices the player leaving ends once the socket closed.
    EXPECT_TRUE(varno::test::WaitFor([&] { return weak.expired(); }));
  }
}

}  // namespace
