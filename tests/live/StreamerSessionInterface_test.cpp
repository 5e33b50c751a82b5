#include "live/StreamerSessionInterface.h"

#include <gtest/gtest.h>

#include "live/PeerNetworkConfig.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "media/TextReceiverInterface.h"

namespace {

struct NothingOverridden : StreamerSessionInterface {};

TEST(StreamerSessionInterfaceTest, DefaultsRefuseEveryKeyAndIgnoreConnectionEvents) {
  NothingOverridden session;
  EXPECT_FALSE(session.start("any-key"));
  EXPECT_FALSE(session.start(""));
  session.started();
  session.stopped();
}

struct FramesOnly : media::EncodedVideoReceiverInterface, media::TextReceiverInterface {
  int calls = 0;
  void receiveEncodedVideoParameters(uint8_t, const uint8_t*, size_t, const uint8_t*,
                                     size_t) override {
    ++calls;
  }
  void receiveEncodedVideoFrame(const uint8_t*, size_t, int64_t, int64_t) override { ++calls; }
  void receiveText(const uint8_t*, size_t, std::optional<int64_t>) override { ++calls; }
};

TEST(MediaInterfacesTest, OptionalOperationsDefaultToNothing) {
  FramesOnly consumer;
  media::EncodedVideoReceiverInterface& video = consumer;
  media::TextReceiverInterface& text = consumer;
  video.receiveEncodedVideoMetadata(media::VideoMetadata{7, true, false});
  video.resetEncodedVideo();
  text.resetText();
  EXPECT_EQ(consumer.calls, 0);
}

TEST(PeerNetworkConfigTest, StartsEmptyAndOff) {
  PeerNetworkConfig config;
  EXPECT_TRUE(config.multicastGroup.empty());
  EXPECT_EQ(config.firstPort, 0);
  EXPECT_FALSE(config.multicastEnabled);
  EXPECT_FALSE(config.allClubs);
}

}  // namespace
