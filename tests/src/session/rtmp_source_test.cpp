// The RTMP source under a real acceptor on loopback: what a connection tells
// its StreamerSessionInterface and where its media go, with ffmpeg as the
// publisher and plain sockets as probes.
#include "varno/rtmp_source.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "basis/net/TCPAcceptor.h"
#include "streamer_test_support.h"
#include "support/RecordingLogger.h"
#include "support/Subprocess.h"
#include "support/Wait.h"

namespace {

using varno::test::WaitFor;

// Records the calls in order; `answer` decides a stream key (it may throw).
class rtmp_source_recording_session : public StreamerSessionInterface {
 public:
  std::function<bool(const std::string&)> answer = [](const std::string&) { return true; };

  bool start(const std::string& stream_key) override {
    add("start:" + stream_key);
    return answer(stream_key);
  }
  void started() override { add("started"); }
  void stopped() override { add("stopped"); }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

using rtmp_source_acceptor = basis::net::TCPAcceptor<rtmp_source, StreamerSessionInterface*,
                                                     media::EncodedAudioReceiverInterface*,
                                                     media::EncodedVideoReceiverInterface*>;

bool rtmp_source_probe(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string rtmp_source_publish(uint16_t port, const std::string& key) {
  std::string command;
  for (const auto& arg : streamer_test::publish_command(key, 2, port)) command += "'" + arg + "' ";
  return command;
}

TEST(RtmpSourceTest, AConnectionThatSaysNothingStartsAndStops) {
  rtmp_source_recording_session session;
  streamer_test::recording_media media;
  rtmp_source_acceptor acceptor(&session, &media, &media);
  ASSERT_TRUE(acceptor.start(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(rtmp_source_probe(acceptor.port()));
  EXPECT_TRUE(WaitFor([&] { return session.calls().size() == 2; }));
  EXPECT_EQ(session.calls(), (std::vector<std::string>{"started", "stopped"}));
  EXPECT_EQ(media.video_frames() + media.audio_packets(), 0);
}

TEST(RtmpSourceTest, ThePublishersKeyIsTheSessionsToAcceptAndMediaGoToTheReceivers) {
  ASSERT_TRUE(varno::test::ProgramExists("ffmpeg"))
      << "ffmpeg is not installed (scripts/setup.sh installs it)";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> answer;
    bool accepted;
    const char* log;  // an ERROR line the refusal leaves, or null
  };
  const std::vector<Case> cases = {
      {"accepted", [](const std::string&) { return true; }, true, nullptr},
      {"refused", [](const std::string&) { return false; }, false, nullptr},
      {"throwing", [](const std::string&) -> bool { throw std::runtime_error("database gone"); },
       false, "exception accepting stream key: database gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varno::test::ScopedRecordingLogger logger(basis::log::kWarning);
    rtmp_source_recording_session session;
    session.answer = c.answer;
    streamer_test::recording_media media;
    rtmp_source_acceptor acceptor(&session, &media, &media);
    ASSERT_TRUE(acceptor.start(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto result =
        varno::test::RunCommand(rtmp_source_publish(acceptor.port(), "key-" + std::string(c.name)));
    EXPECT_EQ(result.exitCode == 0, c.accepted) << result.output;
    EXPECT_TRUE(WaitFor([&] { return session.calls().size() == 3; }));
    EXPECT_EQ(session.calls(),
              (std::vector<std::string>{"started", "start:key-" + std::string(c.name), "stopped"}));
    if (c.accepted) {
      EXPECT_GE(media.video_frames(), 40);
      EXPECT_GT(media.audio_packets(), 40);
      EXPECT_EQ(media.frames_before_parameters(), 0);
      EXPECT_EQ(media.video_parameters(), 1);
    } else {
      EXPECT_EQ(media.video_frames(), 0);
    }
    if (c.log) {
      EXPECT_TRUE(logger->contains(c.log, basis::log::kError));
    }
  }
}

// Stopping the acceptor ends a live publication: its end is reported during
// the stop, before the stop returns.
TEST(RtmpSourceTest, StoppingTheAcceptorReportsTheEndOfALivePublication) {
  ASSERT_TRUE(varno::test::ProgramExists("ffmpeg"))
      << "ffmpeg is not installed (scripts/setup.sh installs it)";
  rtmp_source_recording_session session;
  streamer_test::recording_media media;
  rtmp_source_acceptor acceptor(&session, &media, &media);
  ASSERT_TRUE(acceptor.start(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::string> publish = streamer_test::publish_command("live", 20, acceptor.port());
  varno::test::ChildProcess publisher(publish);
  ASSERT_TRUE(publisher.started());
  ASSERT_TRUE(WaitFor([&] { return media.video_frames() > 5; }));
  acceptor.stop();
  EXPECT_EQ(session.calls(), (std::vector<std::string>{"started", "start:live", "stopped"}));
}

}  // namespace
