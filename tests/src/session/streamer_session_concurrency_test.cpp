// The streamer session's shared state under several threads during real
// broadcasts (run under ThreadSanitizer too): the preview set changing while
// media arrive, the transmitter set walked by chat and the status
// operations while publications come and go, and stray connections.
#include "varno/streamer_session.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "live/transmission/P2PTransmitter.h"
#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "varno/analytics_api.hpp"

namespace {

using namespace std::chrono_literals;
using streamer_test::recording_media;
using varno::test::ChildProcess;
using varno::test::WaitFor;

void streamer_concurrency_probe(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
}

// Counts every call that arrives after its owner said it was removed.
class streamer_concurrency_late_media : public media::EncodedAudioReceiverInterface,
                                        public media::EncodedVideoReceiverInterface {
 public:
  explicit streamer_concurrency_late_media(std::atomic<int>* late) : late_(late) {}
  void receiveEncodedAudioParameters(uint32_t, uint32_t, uint32_t) override { check(); }
  void receiveEncodedAudioPacket(const uint8_t*, size_t, int64_t) override { check(); }
  void receiveEncodedVideoParameters(uint8_t, const uint8_t*, size_t, const uint8_t*,
                                     size_t) override {
    check();
  }
  void receiveEncodedVideoFrame(const uint8_t*, size_t, int64_t, int64_t) override { check(); }
  std::atomic<bool> removed{false};

 private:
  void check() {
    if (removed.load()) late_->fetch_add(1);
  }
  std::atomic<int>* late_;
};

class streamer_concurrency_throwing_media : public media::EncodedVideoReceiverInterface {
 public:
  void receiveEncodedVideoParameters(uint8_t, const uint8_t*, size_t, const uint8_t*,
                                     size_t) override {
    throw std::runtime_error("preview receiver failed");
  }
  void receiveEncodedVideoFrame(const uint8_t*, size_t, int64_t, int64_t) override {
    throw std::runtime_error("preview receiver failed");
  }
};

TEST(StreamerSessionConcurrentTest, PreviewSetChatAndFiguresFromManyThreadsDuringABroadcast) {
  ASSERT_TRUE(varno::test::ProgramExists("ffmpeg"))
      << "ffmpeg is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::ScopedRecordingLogger logger(basis::log::kError);
        varno::test::TempDir dir("varno-streamer-concurrent");
        ASSERT_TRUE(dir.ok());
        database db(dir.file("varno.db"));
        const auto channel = streamer_test::store_channel(db, 0x31);
        boost::asio::io_context io;
        analytics_api analytics(io);
        auto tracker = streamer_test::start_tracker(dir);
        streamer_session session(&db, &analytics, true);
        ASSERT_TRUE(session.start_rtmp_server());

        auto kept = std::make_shared<recording_media>();
        std::atomic<int> ends{0};
        session.add_preview_receivers(kept, kept, [&] { ++ends; });
        session.add_preview_receivers(
            nullptr, std::make_shared<streamer_concurrency_throwing_media>(), [&] { ++ends; });

        ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 8),
                               dir.file("ffmpeg.log"));
        ASSERT_TRUE(WaitFor([&] {
          return session.live_publication_count() == 1 && kept->video_frames() > 0;
        })) << streamer_test::read_text(dir.file("ffmpeg.log"));

        std::atomic<bool> done{false};
        std::atomic<int> late{0};
        std::atomic<int> rounds{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
          threads.emplace_back([&] {
            while (!done.load()) {
              auto media = std::make_shared<streamer_concurrency_late_media>(&late);
              const uint64_t id = session.add_preview_receivers(media, media);
              std::this_thread::sleep_for(3ms);
              session.remove_preview_receivers(id);
              media->removed.store(true);
              rounds.fetch_add(1);
            }
          });
        }
        threads.emplace_back([&] {
          live::proto::ChatMessage message;
          message.set_username("viewer");
          message.set_message("hi");
          message.set_app_id("app");
          while (!done.load()) {
            session.send_chat_message(message);
            session.chat_receiver().receiveChatMessage(message);
            (void)session.get_viewers_count();
            session.update_bitrate();
            session.set_wallet_address("wallet");
            (void)session.transmitters();
            (void)session.get_stream_key();
            (void)session.is_stopped();
            std::deque<live::proto::ChatMessage> out;
            session.pop_chat_messages(out, 0);
            std::this_thread::sleep_for(1ms);
          }
        });
        threads.emplace_back([&] {
          while (!done.load()) {
            streamer_concurrency_probe(1935);
            std::this_thread::sleep_for(20ms);
          }
        });
        const int frames_before = kept->video_frames();
        std::this_thread::sleep_for(3s);
        done.store(true);
        for (auto& t : threads) t.join();

        EXPECT_EQ(late.load(), 0) << "a removed preview receiver was called";
        EXPECT_GT(rounds.load(), 20);
        EXPECT_GT(kept->video_frames(), frames_before) << "the broadcast went on";
        EXPECT_EQ(kept->frames_before_parameters(), 0);
        EXPECT_EQ(session.live_publication_count(), 1u) << "stray connections ended nothing";
        EXPECT_TRUE(session.is_chat_server_running());
        EXPECT_TRUE(logger->contains(
            "exception in streamer session preview delivery: preview receiver failed",
            basis::log::kError));

        EXPECT_EQ(publisher.wait(std::chrono::milliseconds(30'000)), 0);
        EXPECT_TRUE(
            WaitFor([&] { return session.live_publication_count() == 0 && session.is_stopped(); }));
        // The broadcast's end ended both previews that were still there.
        EXPECT_EQ(session.preview_receiver_count(), 0u);
        EXPECT_EQ(ends.load(), 2);
      },
      120);
}

// Two channels live at once: each publication has its own transmitter, the
// preview shows the newer one, and when that ends the preview goes over to
// the other (with its parameters first) while it stays live alone.
TEST(StreamerSessionConcurrentTest, TwoPublicationsEachEndOnlyTheirOwn) {
  ASSERT_TRUE(varno::test::ProgramExists("ffmpeg"))
      << "ffmpeg is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-streamer-two");
        ASSERT_TRUE(dir.ok());
        database db(dir.file("varno.db"));
        const auto first = streamer_test::store_channel(db, 0x41);
        const auto second = streamer_test::store_channel(db, 0x42);
        auto tracker = streamer_test::start_tracker(dir);
        streamer_session session(&db, nullptr, true);
        ASSERT_TRUE(session.start_rtmp_server());
        auto preview = std::make_shared<recording_media>();
        session.add_preview_receivers(preview, preview);

        // The long publication must outlast the short one's start, its three
        // seconds and the checks after it however slow a loaded machine is: it
        // runs until the test ends it.
        ChildProcess long_publisher(streamer_test::publish_command(first.stream_key, 300),
                                    dir.file("ffmpeg1.log"));
        ASSERT_TRUE(WaitFor([&] { return session.live_publication_count() == 1; }));
        const auto long_transmitter = session.transmitters().front();
        ChildProcess short_publisher(streamer_test::publish_command(second.stream_key, 3),
                                     dir.file("ffmpeg2.log"));
        ASSERT_TRUE(WaitFor([&] { return session.live_publication_count() == 2; }));
        const auto both = session.transmitters();
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(both[0], long_transmitter);
        EXPECT_NE(both[1], long_transmitter);
        EXPECT_TRUE(both[1]->isTransmitting());
        EXPECT_EQ(session.chat_port(), 31600);

        EXPECT_EQ(short_publisher.wait(std::chrono::milliseconds(30'000)), 0);
        EXPECT_TRUE(WaitFor([&] { return session.live_publication_count() == 1; }));
        ASSERT_EQ(session.transmitters().size(), 1u);
        EXPECT_EQ(session.transmitters().front(), long_transmitter);
        EXPECT_TRUE(long_transmitter->isTransmitting());
        EXPECT_FALSE(both[1]->isTransmitting());
        EXPECT_FALSE(session.is_stopped());
        EXPECT_TRUE(session.is_chat_server_running());
        const int frames = preview->video_frames();
        EXPECT_TRUE(WaitFor([&] { return preview->video_frames() > frames + 25; }));
        // The first publication's parameters, the second's when it became the
        // source, and the first's again when it became the source once more.
        EXPECT_EQ(preview->video_parameters(), 3);
        EXPECT_EQ(preview->frames_before_parameters(), 0);

        // ffmpeg ends its output cleanly on SIGINT and then exits with 255.
        long_publisher.signal(SIGINT);
        EXPECT_EQ(long_publisher.wait(std::chrono::milliseconds(30'000)), 255);
        EXPECT_TRUE(
            WaitFor([&] { return session.live_publication_count() == 0 && session.is_stopped(); }));
        EXPECT_TRUE(WaitFor([&] { return !session.is_chat_server_running(); }));
        EXPECT_FALSE(long_transmitter->isTransmitting());
      },
      120);
}

// The chat setting switched on and off from another thread while a broadcast
// runs: once "off" returns no chat server runs until the next "on", and the
// broadcasts' own starts and stops keep their count right throughout.
TEST(StreamerSessionConcurrentTest, ChatSettingTogglesDuringABroadcast) {
  ASSERT_TRUE(varno::test::ProgramExists("ffmpeg"))
      << "ffmpeg is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-streamer-toggle");
        ASSERT_TRUE(dir.ok());
        database db(dir.file("varno.db"));
        const auto channel = streamer_test::store_channel(db, 0x43);
        auto tracker = streamer_test::start_tracker(dir);
        streamer_session session(&db, nullptr, true);
        ASSERT_TRUE(session.start_rtmp_server());

        std::atomic<bool> done{false};
        std::atomic<int> running_while_off{0};
        std::atomic<int> toggles{0};
        std::thread toggler([&] {
          while (!done.load()) {
            session.set_chat_server_enabled(false);
            if (session.is_chat_server_running()) running_while_off.fetch_add(1);
            std::this_thread::sleep_for(2ms);
            session.set_chat_server_enabled(true);
            std::this_thread::sleep_for(2ms);
            toggles.fetch_add(1);
          }
        });
        // Stray connections meanwhile, which must not start a chat server either.
        std::thread prober([&] {
          while (!done.load()) {
            streamer_concurrency_probe(1935);
            std::this_thread::sleep_for(10ms);
          }
        });
        // The publication starts while the setting flips.
        ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 4),
                               dir.file("ffmpeg.log"));
        EXPECT_TRUE(WaitFor([&] { return session.live_publication_count() == 1; }));
        EXPECT_EQ(publisher.wait(std::chrono::milliseconds(30'000)), 0);
        EXPECT_TRUE(WaitFor([&] { return session.live_publication_count() == 0; }));
        done.store(true);
        toggler.join();
        prober.join();
        EXPECT_GT(toggles.load(), 10);
        EXPECT_EQ(running_while_off.load(), 0);
        EXPECT_TRUE(session.is_chat_server_enabled());
        EXPECT_FALSE(session.is_chat_server_running()) << "no broadcast, no chat server";

        // The next broadcast still runs one, and its end stops it.
        ChildProcess next(streamer_test::publish_command(channel.stream_key, 2),
                          dir.file("ffmpeg2.log"));
        ASSERT_TRUE(WaitFor([&] { return session.live_publication_count() == 1; }));
        EXPECT_TRUE(session.is_chat_server_running());
        EXPECT_EQ(next.wait(std::chrono::milliseconds(30'000)), 0);
        EXPECT_TRUE(WaitFor([&] { return !session.is_chat_server_running(); }));
      },
      120);
}

}  // namespace
