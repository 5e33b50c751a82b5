#include "basis/Text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "basis/NAT64Address.h"

#include <unistd.h>

using basis::SplitHostPort;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string text;
    uint16_t defaultPort;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"host:8080", 1, "host", 8080},
      {"host", 3004, "host", 3004},
      {"host:", 3004, "host", 0},
      {"", 3004, "", 3004},
      {":99", 1, "", 99},
      {"host:70000", 1, "host", 4464},
      {"host:x12", 1, "host", 0},
      {"host:12x", 1, "host", 12},
      {"host: 42", 1, "host", 42},
      {"::1", 5, "", 0},
      {"host:99999999999999999999999999", 1, "host", 65535},  // saturates, no overflow
  };
  for (const auto& c : cases) {
    auto [host, port] = SplitHostPort(c.text, c.defaultPort);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(URLCoding, EncodesAndDecodes) {
  EXPECT_EQ(basis::URLEncode("a b~"), "a+b%7E");
  EXPECT_EQ(basis::URLDecode("a+b%7E"), "a b~");
  EXPECT_EQ(basis::URLEncode("A-z.0_9/\xC3\xA9"), "A-z.0_9%2F%C3%A9");
  EXPECT_EQ(basis::URLDecode("%c3%A9"), "\xC3\xA9");
  // A '%' without two hex digits stays as it is: no NUL bytes appear.
  EXPECT_EQ(basis::URLDecode("100%"), "100%");
  EXPECT_EQ(basis::URLDecode("1%2"), "1%2");
  EXPECT_EQ(basis::URLDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(basis::URLDecode("%4g"), "%4g");
  const std::string all = [] {
    std::string s;
    for (int c = 1; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  EXPECT_EQ(basis::URLDecode(basis::URLEncode(all.c_str()).c_str()), all);
}

TEST(JSONEscape, EscapesControlsAndKeepsUtf8) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\t", "\\u0009"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\x01\x1F\x7F", "\\u0001\\u001F\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC3", "\\uFFFD"},                        // cut sequence
      {"\xC0\xAF", "\\uFFFD\\uFFFD"},             // overlong
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},  // surrogate
      {"\xFF"
       "a",
       "\\uFFFDa"},
  };
  for (const auto& c : cases) EXPECT_EQ(basis::JSONEscape(c.in), c.want) << c.in;
}

TEST(ReadFileBytes, ReadsWholeFilesOnly) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("varno-text-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "f.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write("a\0b", 3);
  }
  auto bytes = basis::ReadFileBytes(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
  { std::ofstream truncate(path, std::ios::binary); }
  EXPECT_FALSE(basis::ReadFileBytes(path));
  EXPECT_FALSE(basis::ReadFileBytes((dir / "missing").string()));
  std::filesystem::remove_all(dir);
}

TEST(TotalPhysicalMemory, IsPlausible) {
  EXPECT_GT(basis::TotalPhysicalMemory(), uint64_t{64} << 20);
}

TEST(NAT64Address, SynthesizesAndSplits) {
  const basis::NAT64Prefix prefix = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  auto v6 = basis::SynthesizeNAT64Address(prefix, boost::asio::ip::make_address("192.0.2.33"));
  EXPECT_EQ(v6.to_string(), "64:ff9b::c000:221");
  auto [v4, back] = basis::SplitNAT64Address(v6);
  EXPECT_EQ(v4.to_string(), "192.0.2.33");
  EXPECT_EQ(back, prefix);
  EXPECT_THROW(basis::SynthesizeNAT64Address(prefix, v6), boost::asio::ip::bad_address_cast);
  EXPECT_THROW(basis::SplitNAT64Address(v4), boost::asio::ip::bad_address_cast);
}

TEST(HexText, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(basis::HexEncode(bytes), "000fa5ff");
  EXPECT_EQ(basis::HexEncode(std::string_view("")), "");
  EXPECT_EQ(basis::HexDecode("000FA5ff"), bytes);
  EXPECT_EQ(basis::HexDecode(""), std::vector<uint8_t>{});
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "00 "}) {
    EXPECT_FALSE(basis::HexDecode(bad).has_value()) << bad;
  }
}
