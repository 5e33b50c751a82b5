#include "live/messages.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace live::proto {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(MessagesTest, ChatMessageBytes) {
  ChatMessage message;
  message.set_username("a");
  message.set_message("b");
  message.set_visible(true);
  EXPECT_EQ(message.SerializeAsString(), bytes({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x20, 0x01}));
  EXPECT_EQ(message.ByteSizeLong(), 8u);
}

TEST(MessagesTest, AudioParametersBytes) {
  AudioParameters message;
  message.set_codec(0x61616320);  // "aac "
  message.set_channels(2);
  message.set_samplerate(44100);
  EXPECT_EQ(message.SerializeAsString(),
            bytes({0x08, 0xA0, 0xC6, 0x85, 0x8B, 0x06, 0x10, 0x02, 0x18, 0xC4, 0xD8, 0x02}));
}

TEST(MessagesTest, VideoMetadataKeepsAnExplicitFalseOnTheWire) {
  VideoMetadata message;
  message.set_first_flag(true);
  message.set_value(5);
  message.set_second_flag(false);
  EXPECT_EQ(message.SerializeAsString(), bytes({0x08, 0x01, 0x10, 0x05, 0x18, 0x00}));
}

TEST(MessagesTest, EmptyEncryptionParametersAreZeroBytesAndParseBackEmpty) {
  EncryptionParameters message;
  EXPECT_EQ(message.SerializeAsString(), "");
  EncryptionParameters parsed;
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_FALSE(parsed.has_key_id());
  EXPECT_FALSE(parsed.has_nonce());
  EXPECT_FALSE(parsed.has_position());
}

TEST(MessagesTest, UnknownFieldSurvivesARoundTrip) {
  // Text with field 1 "hi" and an unknown varint field 9 = 150.
  const std::string wire = bytes({0x0A, 0x02, 'h', 'i', 0x48, 0x96, 0x01});
  Text text;
  ASSERT_TRUE(text.ParseFromString(wire));
  EXPECT_EQ(text.text(), "hi");
  EXPECT_FALSE(text.has_time());
  EXPECT_EQ(text.SerializeAsString(), wire);
  Text copy(text);
  EXPECT_EQ(copy.SerializeAsString(), wire);
}

TEST(MessagesTest, ChatMessageCopyKeepsPresenceAndUnknownFields) {
  const std::string wire =
      bytes({0x0A, 0x01, 'u', 0x28, 0x00, 0x52, 0x01, 'x'});  // kind 0 set, unknown field 10
  ChatMessage message;
  ASSERT_TRUE(message.ParseFromString(wire));
  ChatMessage copy(message);
  EXPECT_TRUE(copy.has_kind());
  EXPECT_FALSE(copy.has_visible());
  EXPECT_EQ(copy.SerializeAsString(), wire);
}

TEST(MessagesTest, MalformedInputFailsToParse) {
  const std::string cases[] = {
      bytes({0x08}),             // truncated varint
      bytes({0x0A, 0x05, 'a'}),  // length beyond the end
      bytes({0x0C}),             // group end tag
      bytes({0x00, 0x01}),       // field number 0
      bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0x01}),  // varint too long
  };
  for (const std::string& c : cases) {
    ChatMessage message;
    EXPECT_FALSE(message.ParseFromString(c)) << testing::PrintToString(c);
  }
}

TEST(MessagesTest, BoolAndUint32AcceptWideVarints) {
  AudioParameters audio;
  // codec = 2^32 + 7 keeps the low 32 bits.
  ASSERT_TRUE(audio.ParseFromString(bytes({0x08, 0x87, 0x80, 0x80, 0x80, 0x10})));
  EXPECT_EQ(audio.codec(), 7u);
  VideoMetadata metadata;
  ASSERT_TRUE(metadata.ParseFromString(bytes({0x08, 0x02})));
  EXPECT_TRUE(metadata.first_flag());
}

TEST(MessagesTest, RepeatedIntegersAreWrittenUnpackedAndReadInBothForms) {
  StreamReceiverAnnouncement message;
  message.add_values(1);
  message.add_values(2);
  EXPECT_EQ(message.SerializeAsString(), bytes({0x10, 0x01, 0x10, 0x02}));
  StreamReceiverAnnouncement packed;
  ASSERT_TRUE(packed.ParseFromString(bytes({0x12, 0x02, 0x01, 0x02})));
  ASSERT_EQ(packed.values_size(), 2);
  EXPECT_EQ(packed.values(1), 2);
}

TEST(MessagesTest, TypeNamesAreTheFullSchemaNames) {
  EXPECT_EQ(ChatMessage().GetTypeName(), "live.proto.ChatMessage");
  EXPECT_EQ(EncryptionParameters().GetTypeName(), "live.proto.EncryptionParameters");
  EXPECT_EQ(BroadcastOkay().SerializeAsString(), "");
}

}  // namespace
}  // namespace live::proto
