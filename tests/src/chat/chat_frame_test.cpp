#include "varno/chat_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basis/Text.h"
#include "src/chat/ChatTestSupport.h"

namespace {

using chat_test::MessageOfSize;
using chat_test::SameMessage;

std::string FrameOf(const live::proto::ChatMessage& message) {
  std::string frame;
  EXPECT_TRUE(encode_chat_frame(message, &frame));
  return frame;
}

std::string Hex(const char* text) {
  const auto bytes = basis::HexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

const uint8_t* FrameBytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(ChatFrame, FrameIsLengthVarintMessageAndZeroPaddingToFourMore) {
  struct Case {
    size_t messageBytes;
    std::string prefix;  // the varint, in hex
  };
  const Case cases[] = {
      {2, "02"},     {10, "0a"},      {127, "7f"},       {128, "8001"},
      {200, "c801"}, {16383, "ff7f"}, {16384, "808001"}, {65536, "808004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messageBytes);
    const auto message = MessageOfSize(c.messageBytes);
    ASSERT_EQ(message.ByteSizeLong(), c.messageBytes);
    const std::string frame = FrameOf(message);
    ASSERT_EQ(frame.size(), c.messageBytes + 4);
    const std::string prefix = Hex(c.prefix.c_str());
    EXPECT_EQ(frame.substr(0, prefix.size()), prefix);
    EXPECT_EQ(frame.substr(prefix.size(), c.messageBytes), message.SerializeAsString());
    EXPECT_EQ(frame.substr(prefix.size() + c.messageBytes), std::string(4 - prefix.size(), '\0'));
  }
}

TEST(ChatFrame, EmptyMessageIsFourZeroBytes) {
  EXPECT_EQ(FrameOf(live::proto::ChatMessage()), std::string(4, '\0'));
}

TEST(ChatFrame, MessageOverTheLimitIsNotFramed) {
  std::string frame = "stale";
  EXPECT_FALSE(encode_chat_frame(MessageOfSize(kMaxChatMessageBytes + 1), &frame));
  EXPECT_TRUE(frame.empty());
}

TEST(ChatFrame, DecoderReassemblesFramesFromAnyCut) {
  std::vector<live::proto::ChatMessage> sent = {
      chat_test::Message("ann", "hello", "app-1"), live::proto::ChatMessage(), MessageOfSize(200),
      MessageOfSize(16384), chat_test::Message("bob", "")};
  sent[1].set_visible(false);
  std::string stream;
  for (const auto& m : sent) stream += FrameOf(m);

  for (size_t piece : {size_t(1), size_t(3), size_t(4), size_t(7), size_t(4096), stream.size()}) {
    SCOPED_TRACE(piece);
    chat_frame_decoder decoder;
    std::vector<live::proto::ChatMessage> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(decoder.feed(FrameBytes(stream) + at, std::min(piece, stream.size() - at), &got));
      EXPECT_LE(decoder.buffered(), kMaxChatFrameBytes);
    }
    EXPECT_FALSE(decoder.inside_frame());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(SameMessage(got[i], sent[i])) << i;
  }
}

TEST(ChatFrame, PartialFrameIsHeldNotDelivered) {
  const std::string frame = FrameOf(MessageOfSize(10));
  chat_frame_decoder decoder;
  std::vector<live::proto::ChatMessage> got;
  ASSERT_TRUE(decoder.feed(FrameBytes(frame), frame.size() - 1, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(decoder.inside_frame());
  EXPECT_EQ(decoder.buffered(), frame.size() - 1);
  ASSERT_TRUE(decoder.feed(FrameBytes(frame) + frame.size() - 1, 1, &got));
  EXPECT_EQ(got.size(), 1u);
}

TEST(ChatFrame, NonMinimalLengthIsAccepted) {
  // Length 0 written in four bytes: the frame is the four length bytes alone.
  const std::string frame = Hex("80808000");
  chat_frame_decoder decoder;
  std::vector<live::proto::ChatMessage> got;
  ASSERT_TRUE(decoder.feed(FrameBytes(frame), frame.size(), &got));
  EXPECT_EQ(got.size(), 1u);
}

TEST(ChatFrame, HostileFramesAreRefusedBeforeTheyAreStored) {
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"five length bytes", "8080808001"},
      {"length 0x0FFFFFFF", "ffffff7f"},
      {"length one over the limit", "818004"},
      {"padding not zero",
       "02"
       "0a00"
       "000001"},
      {"not a chat message (tag of field 0)",
       "02"
       "0000"
       "000000"},
      {"length beyond the message",
       "02"
       "0a05"
       "000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A whole valid frame first: it is delivered; the bad one is not.
    const std::string stream =
        FrameOf(MessageOfSize(10)) + Hex(c.hex.c_str()) + std::string(64, '\0');
    chat_frame_decoder decoder;
    std::vector<live::proto::ChatMessage> got;
    EXPECT_FALSE(decoder.feed(FrameBytes(stream), stream.size(), &got));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(decoder.failed());
    EXPECT_FALSE(decoder.error().empty());
    EXPECT_LE(decoder.buffered(), 8u);
    // Once failed it takes nothing more.
    const std::string good = FrameOf(MessageOfSize(10));
    EXPECT_FALSE(decoder.feed(FrameBytes(good), good.size(), &got));
    EXPECT_EQ(got.size(), 1u);
  }
}

TEST(ChatFrame, LengthAtTheLimitIsTakenAndHeldAsItArrives) {
  const std::string frame = FrameOf(MessageOfSize(kMaxChatMessageBytes));
  ASSERT_EQ(frame.size(), kMaxChatFrameBytes);
  chat_frame_decoder decoder;
  std::vector<live::proto::ChatMessage> got;
  ASSERT_TRUE(decoder.feed(FrameBytes(frame), 100, &got));
  EXPECT_EQ(decoder.buffered(), 100u);
  ASSERT_TRUE(decoder.feed(FrameBytes(frame) + 100, frame.size() - 100, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].username().size(), kMaxChatMessageBytes - 4);
}

}  // namespace
