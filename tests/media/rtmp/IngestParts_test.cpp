// The I/O-free pieces of the ingest: header lines, AMF0 structure check,
// bitrate window and handshake reply.
#include "media/rtmp/AmfCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/rtmp/BitrateWindow.h"
#include "media/rtmp/ConnectionHeaders.h"
#include "media/rtmp/Handshake.h"
#include "support/RecordingLogger.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ConnectionHeaders, TakeStopsAtHandshakeAndAtNewline) {
  struct Case {
    std::string input;
    size_t take;
  };
  const Case cases[] = {
      {std::string("\x03rest", 5), 0},  // RTMP version byte
      {std::string("\x1f", 1), 0},
      {std::string("\x80", 1), 0},  // negative as a signed byte
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n\x03", 32},
      {"partial line", 12},
      {" \n", 2},
      {"", 0},
  };
  for (const Case& c : cases) {
    const Bytes b = bytesOf(c.input);
    EXPECT_EQ(media::rtmp::connectionHeaderTake(b.data(), b.size()), c.take) << c.input;
  }
}

TEST(ConnectionHeaders, ProxyLinesGoInFrontLastFirst) {
  varno::test::ScopedRecordingLogger log;
  std::vector<std::string> addresses{"127.0.0.1"};
  media::rtmp::parseConnectionHeaders(
      "PROXY TCP4 203.0.113.7 127.0.0.1 5000 1935\r\n"
      "X-Other a b c\r\n"
      "PROXY TCP4 198.51.100.2 127.0.0.1 5001 1935\r\n",
      addresses);
  EXPECT_EQ(addresses, (std::vector<std::string>{"198.51.100.2", "203.0.113.7", "127.0.0.1"}));
  EXPECT_FALSE(log->contains("invalid proxy header"));
}

TEST(ConnectionHeaders, ShortLinesAreLoggedAndIgnored) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"   \r\n", "invalid proxy header: "},
      {"PROXY TCP4\r\n", "invalid proxy header: PROXY TCP4"},
      {"PROXY  1.2.3.4\r\n", ""},  // two spaces make an empty protocol token: three tokens
  };
  for (const Case& c : cases) {
    varno::test::ScopedRecordingLogger log;
    std::vector<std::string> addresses{"127.0.0.1"};
    media::rtmp::parseConnectionHeaders(c.text, addresses);
    if (c.logged.empty()) {
      EXPECT_FALSE(log->contains("invalid proxy header")) << c.text;
      EXPECT_EQ(addresses.front(), "1.2.3.4");
    } else {
      EXPECT_TRUE(log->contains(c.logged, basis::log::kWarning)) << c.text;
      EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.1"});
    }
  }
}

// AMF0 building blocks for the structure check.
Bytes str(const std::string& s) {
  Bytes b{0x02, uint8_t(s.size() >> 8), uint8_t(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes num() { return Bytes{0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes named(const std::string& name, const Bytes& value) {
  Bytes b{uint8_t(name.size() >> 8), uint8_t(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
const Bytes kEnd{0, 0, 9};

TEST(AmfCheck, AcceptsWhatPublishersSend) {
  const Bytes connect =
      cat({str("connect"), num(), Bytes{0x03}, named("app", str("app")),
           named("flashVer", str("FMLE/3.0")), named("objectEncoding", num()), kEnd});
  const Bytes publish = cat({str("publish"), num(), Bytes{0x05}, str("key"), str("live")});
  const Bytes arrays =
      cat({str("x"), num(), Bytes{0x08, 0, 0, 0, 1}, named("n", num()), kEnd,
           Bytes{0x0A, 0, 0, 0, 2}, num(), str("s"), Bytes{0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
           Bytes{0x0C, 0, 0, 0, 1, 'z'}, Bytes{0x06, 0x0D, 0x01, 0x01}});
  for (const Bytes& b : {connect, publish, arrays})
    EXPECT_TRUE(media::rtmp::isDecodableAmf0(b.data(), b.size()));
}

TEST(AmfCheck, RefusesTruncatedUnsupportedAndDeep) {
  Bytes deep = str("connect");
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), {0x03, 0x00, 0x00});
  Bytes limit = str("x");  // exactly kMaxAmfNesting levels are fine, one more is not
  for (int i = 0; i < media::rtmp::kMaxAmfNesting; ++i)
    limit.insert(limit.end(), {0x03, 0x00, 0x01, 'a'});
  limit.resize(limit.size() - 3);
  Bytes overLimit = limit;
  overLimit.insert(overLimit.end(), {0x00, 0x01, 'a', 0x03});
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"string cut short", Bytes{0x02, 0x00, 0x05, 'a'}},
      {"string length cut short", Bytes{0x02, 0x00}},
      {"number cut short", cat({str("x"), Bytes{0x00, 1, 2, 3}})},
      {"strict array length cut short", cat({str("x"), Bytes{0x0A, 0, 0}})},
      {"strict array elements missing", cat({str("x"), Bytes{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}})},
      {"ecma array count cut short", cat({str("x"), Bytes{0x08, 0, 0}})},
      {"reference", cat({str("x"), Bytes{0x07, 0, 1}})},
      {"typed object", cat({str("x"), Bytes{0x10, 0, 1, 'a'}})},
      {"amf3 switch", cat({str("x"), Bytes{0x11, 0x01}})},
      {"object end as value", cat({str("x"), Bytes{0x09}})},
      {"named property shorter than four bytes", cat({str("x"), Bytes{0x03, 0x00, 0x00, 0x05}})},
      {"name longer than data", cat({str("x"), Bytes{0x03, 0x00, 0x09, 'a', 'b'}})},
      {"long string cut short", cat({str("x"), Bytes{0x0C, 0, 0, 1, 0, 'a'}})},
      {"deep nesting", deep},
      {"one level too deep", overLimit},
  };
  for (const auto& [name, b] : refused)
    EXPECT_FALSE(media::rtmp::isDecodableAmf0(b.data(), b.size())) << name;
  EXPECT_TRUE(media::rtmp::isDecodableAmf0(limit.data(), limit.size()));
}

TEST(BitrateWindow, SampleExactlyEightSecondsOldStays) {
  constexpr int64_t kSecond = 1'000'000'000;
  struct Step {
    int64_t now;
    uint64_t bytes;
    uint64_t expected;
  };
  const Step steps[] = {
      {0, 1000, 1000},
      {2 * kSecond, 500, 1500},
      {8 * kSecond, 100, 1600},    // the first sample is exactly 8 s old: it stays
      {8 * kSecond + 1, 10, 610},  // 8 s + 1 ns old: gone
      {10 * kSecond + 1, 0, 110},  // the second sample (2 s) is 8 s + 1 ns old
      {100 * kSecond, 7, 7},
  };
  media::rtmp::BitrateWindow window;
  for (const Step& s : steps) EXPECT_EQ(window.add(s.now, s.bytes), s.expected) << s.now;
}

TEST(BitrateWindow, CloseSamplesShareAnEntrySoTheWindowStaysSmall) {
  media::rtmp::BitrateWindow window;
  for (int64_t t = 0; t < 20'000'000'000; t += 10'000)
    window.add(t, 1);  // 100,000 messages per second
  EXPECT_LE(window.sampleCount(), 8002u);
  EXPECT_NEAR(double(window.add(20'000'000'000, 0)), 800000.0, 200.0);
}

TEST(Handshake, ReplyIsVersionThenS1ThenEchoedC1) {
  Bytes c1(media::rtmp::kHandshakeSize);
  for (size_t i = 0; i < c1.size(); ++i) c1[i] = uint8_t(i * 7);
  const Bytes reply = media::rtmp::makeServerHandshake(c1.data(), 0x01020304, 42);
  ASSERT_EQ(reply.size(), 1 + 2 * media::rtmp::kHandshakeSize);
  EXPECT_EQ(reply[0], 3);
  EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 9), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(reply.begin() + 1 + 1536, reply.end()), c1);
}

}  // namespace
