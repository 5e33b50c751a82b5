#include "p2p/MiscDictionary.h"

#include <gtest/gtest.h>

#include "WireTestSupport.h"

namespace p2p {
namespace {

using test::Hex;
using test::ToHex;

std::string EncodedValue(const MiscValue& value) {
  std::string out;
  EncodeMiscValue(value, out);
  return ToHex(std::vector<uint8_t>(out.begin(), out.end()));
}

std::string EncodedDictionary(const MiscDictionary& dictionary) {
  const std::string out = EncodeMiscDictionary(dictionary);
  return ToHex(std::vector<uint8_t>(out.begin(), out.end()));
}

TEST(MiscValue, EachValueTakesItsSmallestForm) {
  struct Case {
    MiscValue value;
    std::string hex;
  };
  const Case cases[] = {
      {int64_t{0}, "6800"},
      {int64_t{127}, "687f"},
      {int64_t{-128}, "6880"},
      {int64_t{128}, "e80080"},
      {int64_t{-129}, "e8ff7f"},
      {int64_t{32767}, "e87fff"},
      {int64_t{32768}, "6c00008000"},
      {int64_t{-2147483648LL}, "6c80000000"},
      {int64_t{2147483648LL}, "ec0000000080000000"},
      {int64_t{INT64_MIN}, "ec8000000000000000"},
      {uint64_t{0}, "7500000000"},
      {uint64_t{4294967295u}, "75ffffffff"},
      {uint64_t{4294967296ull}, "f50000000100000000"},
      {std::string(""), "7300"},
      {std::string("ab"), "73026162"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(EncodedValue(c.value), c.hex);
    const auto bytes = Hex(c.hex);
    MiscValue decoded = std::string("untouched");
    EXPECT_EQ(DecodeMiscValue(bytes.data(), bytes.size(), decoded), bytes.size());
    EXPECT_EQ(decoded, c.value);
  }
}

TEST(MiscValue, StringsSwitchToTheLongFormAt256Bytes) {
  EXPECT_EQ(EncodedValue(std::string(255, 'a')).substr(0, 4), "73ff");
  EXPECT_EQ(EncodedValue(std::string(255, 'a')).size(), 2 * 257u);
  EXPECT_EQ(EncodedValue(std::string(256, 'a')).substr(0, 6), "f30100");
  EXPECT_EQ(EncodedValue(std::string(256, 'a')).size(), 2 * 259u);
  std::string out;
  EncodeMiscValue(std::string(70000, 'z'), out);
  EXPECT_EQ(out.size(), 3u + 65535u);
}

TEST(MiscValue, ReaderTakesLongFormsAndSignsAsWritten) {
  struct Case {
    std::string hex;
    MiscValue value;
  };
  const Case cases[] = {
      {"75ffffffff", uint64_t{4294967295u}},
      {"6cffffffff", int64_t{-1}},
      {"e80005", int64_t{5}},
      {"ecffffffffffffffff", int64_t{-1}},
      {"f5ffffffffffffffff", uint64_t{UINT64_MAX}},
      {"f30002 4142", std::string("AB")},
  };
  for (const Case& c : cases) {
    const auto bytes = Hex(c.hex);
    MiscValue decoded;
    EXPECT_EQ(DecodeMiscValue(bytes.data(), bytes.size(), decoded), bytes.size()) << c.hex;
    EXPECT_EQ(decoded, c.value) << c.hex;
  }
}

TEST(MiscValue, TruncatedValuesReadAsZeroBytes) {
  for (const char* hex : {"", "68", "e800", "6c000000", "ec00000000000000", "75000000",
                          "f500000000000000", "73", "730341 42", "f300", "f3000241"}) {
    const auto bytes = Hex(hex);
    MiscValue decoded = int64_t{99};
    EXPECT_EQ(DecodeMiscValue(bytes.data(), bytes.size(), decoded), 0u) << hex;
    EXPECT_EQ(decoded, MiscValue(int64_t{99})) << hex;
  }
}

TEST(MiscValue, UnknownLetterTakesOneByteAndLeavesTheValue) {
  const auto bytes = Hex("7a 01 02");
  MiscValue decoded = std::string("kept");
  EXPECT_EQ(DecodeMiscValue(bytes.data(), bytes.size(), decoded), 1u);
  EXPECT_EQ(decoded, MiscValue(std::string("kept")));
}

TEST(MiscDictionary, Examples) {
  EXPECT_EQ(EncodedDictionary({}), "ff");
  EXPECT_EQ(EncodedDictionary({{std::string("pabrt"), int64_t{1}}}),
            "7305706162727468"
            "01ff");
  EXPECT_EQ(EncodedDictionary({{std::string("bitrate"), int64_t{2500000}}}),
            "7307" + ToHex(Hex("'bitrate'")) + "6c002625a0ff");

  struct Case {
    std::string hex;
    size_t taken;
    MiscDictionary entries;
  };
  const Case cases[] = {
      {"ff", 1, {}},
      {"ff 68 01", 1, {}},
      {"73 05 'pabrt' 68 01 ff", 10, {{std::string("pabrt"), int64_t{1}}}},
      {"7a 68 05 ff", 4, {{int64_t{0}, int64_t{5}}}},
      // A later entry replaces an earlier one under an equal key.
      {"6801 6802 6801 6803 ff", 9, {{int64_t{1}, int64_t{3}}}},
      // Signed 5 and unsigned 5 are different keys.
      {"6805 6801 7500000005 6802 ff", 12, {{int64_t{5}, int64_t{1}}, {uint64_t{5}, int64_t{2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = Hex(c.hex);
    MiscDictionary decoded;
    EXPECT_EQ(DecodeMiscDictionary(bytes.data(), bytes.size(), decoded), c.taken);
    EXPECT_EQ(decoded, c.entries);
  }
}

TEST(MiscDictionary, MissingTerminatorGivesZeroButKeepsEntriesRead) {
  const auto bytes = Hex("73 05 'pabrt' 68 01 73 01 'x'");
  MiscDictionary decoded;
  EXPECT_EQ(DecodeMiscDictionary(bytes.data(), bytes.size(), decoded), 0u);
  EXPECT_EQ(decoded, (MiscDictionary{{std::string("pabrt"), int64_t{1}}}));
  MiscDictionary empty;
  EXPECT_EQ(DecodeMiscDictionary(bytes.data(), 0, empty), 0u);
}

TEST(MiscDictionary, EngineDictionariesSurviveARoundTrip) {
  const MiscDictionary source = {
      {std::string("span"), uint64_t{10000000}},
      {std::string("skips"), int64_t{3}},
      {std::string("uld"), int64_t{123456789012}},
      {std::string("dld"), int64_t{-1}},
      {std::string("src"), std::string(64, '\x01')},
      {std::string("pubk"), std::string(32, '\xfe')},
      {std::string("chat"), std::string("192.0.2.1:31600")},
      {std::string("wallet"), std::string(34, 'w')},
      {std::string("bitrate"), int64_t{2500000}},
  };
  const std::string encoded = EncodeMiscDictionary(source);
  MiscDictionary decoded;
  EXPECT_EQ(DecodeMiscDictionary(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(),
                                 decoded),
            encoded.size());
  EXPECT_EQ(decoded, source);
}

}  // namespace
}  // namespace p2p
