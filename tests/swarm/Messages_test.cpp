#include "p2p/Messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "p2p/SwarmHealth.h"

namespace p2p {
namespace {

using test::Hex;
using test::ToHex;
using test::V4;
using test::V6;
constexpr AddressFamily kV4 = AddressFamily::kV4;
constexpr AddressFamily kV6 = AddressFamily::kV6;

const Bytes16 kToken = test::Sequence<Bytes16>(0x00);
const Bytes16 kCookieValue = test::Sequence<Bytes16>(0x10);
const Bytes32 kSwarm = test::Sequence<Bytes32>(0x20);
const SessionTag kTag = {1, 2, 3, 4, 5, 6};
const Bytes16 kPrefix16 = test::Sequence<Bytes16>(0x20);
const std::string T = " 000102030405060708090a0b0c0d0e0f ";
const std::string C = " 101112131415161718191a1b1c1d1e1f ";
const std::string S = " 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f ";
const std::string S16 = " 202122232425262728292a2b2c2d2e2f ";
const std::string V = " 00000011 ";  // protocol version 17

const Endpoint A4 = V4("192.0.2.1", 0x1234);
const Endpoint B4 = V4("198.51.100.7", 80);
const Endpoint A6 = V6("2001:db8::1", 0x1234);
const Endpoint B6 = V6("fe80::2", 80);
const std::string A4h = " c0000201 1234 ";
const std::string B4h = " c6336407 0050 ";
const std::string A6h = " 20010db8000000000000000000000001 1234 ";
const std::string B6h = " fe800000000000000000000000000002 0050 ";

const uint8_t kChunk[] = {0xde, 0xad, 0xbe, 0xef};
const uint8_t kRecord[] = {0x01, 0x02, 0x03};

struct Fixture {
  std::string name;
  AddressFamily family;
  std::function<bool(std::vector<uint8_t>&)> encode;
  std::function<bool(const std::vector<uint8_t>&)> decodesBack;
  std::string hex;
};

template <typename M>
Fixture Row(std::string name, AddressFamily family, M message, std::string hex) {
  return Fixture{
      std::move(name), family,
      [message, family](std::vector<uint8_t>& out) { return Encode(message, family, out); },
      [message, family](const std::vector<uint8_t>& bytes) {
        M decoded;
        return Decode(bytes.data(), bytes.size(), family, decoded) && decoded == message;
      },
      std::move(hex)};
}

template <typename M>
M Registration(MiscDictionary dictionary) {
  M m;
  m.peerToken = kToken;
  m.cookie = kCookieValue;
  m.swarmId = kSwarm;
  m.miscDictionary = std::move(dictionary);
  return m;
}

std::vector<Fixture> TrackerFixtures() {
  std::vector<Fixture> rows;
  for (AddressFamily f : {kV4, kV6}) {
    const char* form = f == kV4 ? "v4" : "v6";
    rows.push_back(Row(std::string("JoinSwarm empty dictionary ") + form, f,
                       Registration<JoinSwarm>({}), "00" + V + T + C + S + "ff"));
    rows.push_back(Row(std::string("LeaveSwarm pabrt ") + form, f,
                       Registration<LeaveSwarm>({{std::string("pabrt"), int64_t{1}}}),
                       "01" + V + T + C + S + "73 05 'pabrt' 68 01 ff"));
    rows.push_back(Row(std::string("StillHere bitrate ") + form, f,
                       Registration<StillHere>({{std::string("bitrate"), int64_t{2500000}}}),
                       "02" + V + T + C + S + "73 07 'bitrate' 6c 002625a0 ff"));
    rows.push_back(Row(std::string("ChatServer ") + form, f,
                       ChatServer{kToken, kCookieValue, kSwarm}, "36" + V + T + C + S));
    rows.push_back(Row(std::string("Misc command 24 ") + form, f,
                       Misc{kToken, kCookieValue, kSwarm, 24},
                       "38" + V + T + C + S + "18 00 00 00"));
    rows.push_back(Row(std::string("FOAD ") + form, f, FOAD{kToken}, "06" + T));
    rows.push_back(
        Row(std::string("Cookie ") + form, f, Cookie{kToken, kCookieValue}, "35" + T + C));
    rows.push_back(Row(std::string("MiscResponse ") + form, f, MiscResponse{kToken, 24, 1, "abc"},
                       "39" + T + "18000000 01000000 'abc'"));
    rows.push_back(Row(std::string("MiscResponse no wallet ") + form, f,
                       MiscResponse{kToken, 32, 0, ""}, "39" + T + "20000000 00000000"));
  }

  JoinSwarmResponse join;
  join.peerToken = kToken;
  join.stillHereIntervalMin = 2704813;  // code 100
  join.stillHereIntervalMax = 9860886;  // code 230
  join.club = 5;
  join.hasChatServer = true;
  join.walletAddress = "w1";
  join.peerId = A4;
  join.chatServer = B4;
  join.peers = {B4, A4};
  rows.push_back(Row("JoinSwarmResponse v4", kV4, join,
                     "03" + T + A4h + B4h + "0064 00e6 05 02 01" + B4h + A4h + "'w1'"));
  join.peerId = A6;
  join.chatServer = B6;
  join.peers = {B6};
  join.walletAddress = "";
  rows.push_back(
      Row("JoinSwarmResponse v6", kV6, join, "03" + T + A6h + B6h + "0064 00e6 05 01 01" + B6h));

  StillHereResponse still{kToken, 1000000, 97237087, B4, true};  // codes 0 and 460
  rows.push_back(Row("StillHereResponse v4", kV4, still, "2c" + T + "0000 01cc" + B4h + "01"));
  still.chatServer = B6;
  still.hasChatServer = false;
  rows.push_back(Row("StillHereResponse v6", kV6, still, "2c" + T + "0000 01cc" + B6h + "00"));

  rows.push_back(Row("ChatServerResponse v4", kV4, ChatServerResponse{kToken, A4, true},
                     "37" + T + A4h + "01"));
  rows.push_back(Row("ChatServerResponse v6", kV6, ChatServerResponse{kToken, A6, true},
                     "37" + T + A6h + "01"));
  return rows;
}

std::vector<Fixture> PeerFixtures() {
  std::vector<Fixture> rows;
  for (AddressFamily f : {kV4, kV6}) {
    const char* form = f == kV4 ? " v4" : " v6";
    const Endpoint& a = f == kV4 ? A4 : A6;
    const Endpoint& b = f == kV4 ? B4 : B6;
    const std::string& ah = f == kV4 ? A4h : A6h;
    const std::string& bh = f == kV4 ? B4h : B6h;
    auto name = [form](const char* n) { return std::string(n) + form; };

    rows.push_back(Row(name("Payload"), f,
                       Payload{0x01020304, 0x0a0b0c0d, 7, ByteView{kChunk, sizeof kChunk}},
                       "04 01020304 0a0b0c0d 00000007 deadbeef"));
    rows.push_back(
        Row(name("Payload empty chunk"), f, Payload{1, 2, 3, {}}, "04 00000001 00000002 00000003"));
    rows.push_back(Row(name("AckRequest"), f, AckRequest{3, 9, 10}, "05 03 00000009 0000000a"));
    rows.push_back(Row(name("RequestRelays"), f, RequestRelays{2, {a, b}}, "07 02" + ah + bh));
    rows.push_back(Row(name("RequestRelays empty"), f, RequestRelays{4, {}}, "07 04"));
    rows.push_back(Row(name("Ping"), f, Ping{5}, "08" + V + "05"));
    rows.push_back(Row(name("RequestReceiving"), f,
                       RequestReceiving{1, a, 0x11223344, kToken, kCookieValue},
                       "0b 01" + ah + "11223344" + T + C));
    rows.push_back(Row(name("NotUploading"), f, NotUploading{2, 9, 3}, "0c 02 00000009 03"));
    rows.push_back(Row(name("Receiving empty set"), f,
                       Receiving{true, 9, a, kTag, kToken, kPrefix16, ReceivedSet{13, {}}},
                       "14 01 00000009" + ah + "010203040506" + T + S16 + "0000000d"));
    rows.push_back(Row(name("Receiving one bit"), f,
                       Receiving{false, 9, b, kTag, kToken, kPrefix16, ReceivedSet{19, {25}}},
                       "14 00 00000009" + bh + "010203040506" + T + S16 + "00000013 bf"));
    rows.push_back(Row(name("NotReceiving"), f, NotReceiving{4, 9}, "15 04 00000009"));
    rows.push_back(Row(name("Pong"), f, Pong{3, true, a, 0x11223344, kCookieValue},
                       "1b" + V + "03 01" + ah + "11223344" + C));
    rows.push_back(
        Row(name("RequestPeers"), f, RequestPeers{5, {0x20, 0x21, 0x22, 0x23}}, "1e 05 20212223"));
    rows.push_back(Row(name("RequestPeersResponse"), f, RequestPeersResponse{1, {b, a, b}},
                       "1f 01" + bh + ah + bh));
    rows.push_back(
        Row(name("RequestAllPeers"), f, RequestAllPeers{{0x20, 0x21, 0x22, 0x23}}, "23 20212223"));
    RequestAllPeersResponse all;
    all.peers[0] = {a};
    all.peers[2] = {b, a};
    rows.push_back(
        Row(name("RequestAllPeersResponse"), f, all, "24 01 00 02 00 00 00" + ah + bh + ah));
    rows.push_back(Row(name("Relay"), f, Relay{1, b}, "26 01" + bh));
    rows.push_back(Row(name("GetHip"), f, GetHip{ByteView{kRecord, sizeof kRecord}}, "2e 010203"));
    // Bits 1 1 1 0 0 1: the first bit, then runs 3, 2 and 1 -> one byte E8.
    rows.push_back(Row(name("Ack"), f, Ack{9, 10, kTag, ReceivedSet{1, {7, 13, 19, 37}}},
                       "30 00000009 0000000a 010203040506 00000001 e8"));
    rows.push_back(Row(name("Ack without set"), f, Ack{9, 10, kTag, ReceivedSet{}},
                       "30 00000009 0000000a 010203040506 00000000"));
    rows.push_back(
        Row(name("LocalAnnouncement"), f, LocalAnnouncement{a, kSwarm}, "32" + V + ah + S));
    rows.push_back(Row(name("ProveIt"), f, ProveIt{3, 9}, "34 03 00000009"));
  }
  return rows;
}

class MessageFixtures : public ::testing::Test {
 protected:
  void SetUp() override { ResetSwarmHealthForTesting(); }
  void TearDown() override { ResetSwarmHealthForTesting(); }

  static void Check(const std::vector<Fixture>& rows) {
    for (const Fixture& row : rows) {
      SCOPED_TRACE(row.name);
      std::vector<uint8_t> encoded;
      ASSERT_TRUE(row.encode(encoded));
      EXPECT_EQ(ToHex(encoded), ToHex(Hex(row.hex)));
      EXPECT_TRUE(row.decodesBack(Hex(row.hex)));
    }
  }
};

TEST_F(MessageFixtures, TrackerMessagesMatchTheirBytesInBothForms) { Check(TrackerFixtures()); }

TEST_F(MessageFixtures, PeerMessagesMatchTheirBytesInBothForms) { Check(PeerFixtures()); }

TEST(MessageLayout, PongIs33BytesInTheV4FormAnd45InTheV6Form) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(Encode(Pong{1, false, A4, 0xA1A2A3A4, kCookieValue}, kV4, out));
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(ToHex({out.begin() + 13, out.begin() + 17}), "a1a2a3a4");
  EXPECT_EQ(out[17], 0x10);
  ASSERT_TRUE(Encode(Pong{1, false, A6, 0xA1A2A3A4, kCookieValue}, kV6, out));
  ASSERT_EQ(out.size(), 45u);
  EXPECT_EQ(ToHex({out.begin() + 25, out.begin() + 29}), "a1a2a3a4");
  EXPECT_EQ(ToHex({out.begin() + 29, out.end()}), "101112131415161718191a1b1c1d1e1f");
}

TEST(MessageLayout, MiscCommand24IsLittleEndianAtOffset69) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(Encode(Misc{kToken, kCookieValue, kSwarm, 24}, kV4, out));
  ASSERT_EQ(out.size(), 73u);
  EXPECT_EQ(ToHex({out.begin() + 69, out.end()}), "18000000");
}

TEST(MessageEncoding, AnEndpointOfTheOtherFamilyFailsWithoutOutput) {
  std::vector<uint8_t> out = {1, 2, 3};
  EXPECT_FALSE(Encode(Relay{1, V4("192.0.2.1", 5)}, kV6, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(Encode(Relay{1, A6}, kV4, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(Encode(RequestPeersResponse{1, {A4, A6}}, kV4, out));
  EXPECT_TRUE(out.empty());
  RequestAllPeersResponse all;
  all.peers[5] = {A4};
  EXPECT_FALSE(Encode(all, kV6, out));
  EXPECT_FALSE(Encode(JoinSwarmResponse{kToken, A4, A6, 0, 0, 0, false, {}, ""}, kV4, out));
}

TEST(MessageEncoding, UnspecifiedAddressesEncodeAsZerosInEitherForm) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(Encode(Relay{1, V6("::", 0x0102)}, kV4, out));
  EXPECT_EQ(ToHex(out), "2601000000000102");
  ASSERT_TRUE(Encode(Relay{1, V4("0.0.0.0", 0x0102)}, kV6, out));
  EXPECT_EQ(ToHex(out), "2601" + std::string(32, '0') + "0102");
}

TEST(MessageEncoding, RequestAllPeersResponseCapsEachClubAt255) {
  RequestAllPeersResponse all;
  for (int i = 0; i < 300; ++i) all.peers[1].push_back(V4("10.0.0.1", static_cast<uint16_t>(i)));
  all.peers[4] = {B4};
  std::vector<uint8_t> out;
  ASSERT_TRUE(Encode(all, kV4, out));
  EXPECT_EQ(ToHex({out.begin(), out.begin() + 7}), "2400ff00000100");
  ASSERT_EQ(out.size(), 7u + 256 * 6);
  RequestAllPeersResponse decoded;
  ASSERT_TRUE(Decode(out.data(), out.size(), kV4, decoded));
  ASSERT_EQ(decoded.peers[1].size(), 255u);
  EXPECT_EQ(decoded.peers[1][254].port(), 254);
  EXPECT_EQ(decoded.peers[4], EndpointList{B4});
}

TEST(MessageEncoding, ReceivedSetsAreWrittenFromTheSortedNumbersAndAStartingBase) {
  struct Case {
    std::vector<uint32_t> numbers;
    uint32_t base;
    std::string hex;
    ReceivedSet decoded;
  };
  const Case cases[] = {
      {{1, 7, 13, 25}, 1, "00000013 bf", {19, {25}}},
      {{1, 7}, 1, "0000000d", {13, {}}},
      {{1, 7, 13}, 100, "00000064", {100, {}}},
      {{}, 5, "00000005", {5, {}}},
      // Numbers outside the series of the base are left out.
      {{0, 1, 7, 8, 13, 40}, 1, "00000013", {19, {}}},
      {{2, 7, 13}, 1, "00000001 cf", {1, {7, 13}}},
      {{7, 13, 19, 37}, 1, "00000001 e8", {1, {7, 13, 19, 37}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Encode(Ack{9, 10, kTag, ReceivedSet{c.base, c.numbers}}, kV4, out));
    EXPECT_EQ(ToHex({out.begin() + 15, out.end()}), ToHex(Hex(c.hex)));
    Ack ack;
    ASSERT_TRUE(Decode(out.data(), out.size(), kV4, ack));
    EXPECT_EQ(ack.receivedSet, c.decoded);
    ASSERT_TRUE(Encode(
        Receiving{true, 1, A6, kTag, kToken, kPrefix16, ReceivedSet{c.base, c.numbers}}, kV6, out));
    EXPECT_EQ(ToHex({out.begin() + 62, out.end()}), ToHex(Hex(c.hex)));
  }
}

// Every decoder accepts its minimum length and drops one byte less.
TEST(MessageDecoding, EachTypeAcceptsItsMinimumLengthAndNotOneByteLess) {
  struct Type {
    uint8_t type;
    size_t v4;
    size_t v6;
  };
  const Type types[] = {
      {kJoinSwarmResponse, 36, 60},
      {kPayload, 13, 13},
      {kAckRequest, 10, 10},
      {kFOAD, 17, 17},
      {kRequestRelays, 2, 2},
      {kPing, 6, 6},
      {kRequestReceiving, 44, 56},
      {kNotUploading, 7, 7},
      {kReceiving, 50, 62},
      {kNotReceiving, 6, 6},
      {kPong, 33, 45},
      {kRequestPeers, 6, 6},
      {kRequestPeersResponse, 2, 2},
      {kRequestAllPeers, 5, 5},
      {kRequestAllPeersResponse, 7, 7},
      {kRelay, 8, 20},
      {kStillHereResponse, 28, 40},
      {kGetHip, 1, 1},
      {kAck, 15, 15},
      {kLocalAnnouncement, 43, 55},
      {kProveIt, 6, 6},
      {kCookie, 33, 33},
      {kChatServerResponse, 24, 36},
      {kMessageTypeMiscResponse, 25, 25},
  };
  for (const Type& t : types) {
    for (AddressFamily f : {kV4, kV6}) {
      const size_t min = f == kV4 ? t.v4 : t.v6;
      SCOPED_TRACE(std::string(MessageTypeName(t.type)) + (f == kV4 ? " v4" : " v6"));
      EXPECT_EQ(MinimumLength(t.type, f), min);
      std::vector<uint8_t> bytes(min, 0);
      bytes[0] = t.type;
      if (t.type == kPing || t.type == kPong || t.type == kLocalAnnouncement) bytes[4] = 17;
      EXPECT_TRUE(test::DecodesAs(bytes, f));
      bytes.pop_back();
      EXPECT_FALSE(test::DecodesAs(bytes, f));
    }
  }
}

TEST(MessageDecoding, ClubAbove5DropsTheDatagram) {
  struct ClubField {
    uint8_t type;
    size_t offset;
  };
  const ClubField fields[] = {
      {kAckRequest, 1},           {kRequestRelays, 1}, {kPing, 5},    {kRequestReceiving, 1},
      {kNotUploading, 1},         {kNotReceiving, 1},  {kPong, 5},    {kRequestPeers, 1},
      {kRequestPeersResponse, 1}, {kRelay, 1},         {kProveIt, 1}, {kJoinSwarmResponse, 33}};
  for (const ClubField& field : fields) {
    SCOPED_TRACE(MessageTypeName(field.type));
    std::vector<uint8_t> bytes(MinimumLength(field.type, kV4), 0);
    bytes[0] = field.type;
    if (field.type == kPing || field.type == kPong) bytes[4] = 17;
    bytes[field.offset] = 5;
    EXPECT_TRUE(test::DecodesAs(bytes, kV4));
    bytes[field.offset] = 6;
    EXPECT_FALSE(test::DecodesAs(bytes, kV4));
  }
  std::vector<uint8_t> join(60, 0);
  join[0] = kJoinSwarmResponse;
  join[57] = 6;
  EXPECT_FALSE(test::DecodesAs(join, kV6));
}

TEST(MessageDecoding, VersionMustBe17ForPingPongAndLocalAnnouncement) {
  for (uint8_t type : {kPing, kPong, kLocalAnnouncement}) {
    std::vector<uint8_t> bytes(MinimumLength(type, kV6), 0);
    bytes[0] = type;
    bytes[4] = 16;
    EXPECT_FALSE(test::DecodesAs(bytes, kV6)) << MessageTypeName(type);
    bytes[4] = 17;
    EXPECT_TRUE(test::DecodesAs(bytes, kV6)) << MessageTypeName(type);
  }
}

TEST(MessageDecoding, JoinSwarmResponseTrailingTextUpTo34Bytes) {
  auto make = [](size_t peers, size_t text) {
    std::vector<uint8_t> bytes(36 + peers * 6, 0);
    bytes[0] = kJoinSwarmResponse;
    bytes[34] = static_cast<uint8_t>(peers);
    bytes.insert(bytes.end(), text, 'x');
    return bytes;
  };
  JoinSwarmResponse m;
  auto bytes = make(2, 34);
  ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
  EXPECT_EQ(m.walletAddress, std::string(34, 'x'));
  EXPECT_EQ(m.peers.size(), 2u);
  bytes = make(2, 35);
  EXPECT_FALSE(Decode(bytes.data(), bytes.size(), kV4, m));
  bytes = make(0, 0);
  ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
  EXPECT_EQ(m.walletAddress, "");
  EXPECT_TRUE(m.peers.empty());
  // A count that claims more endpoints than the datagram holds.
  bytes = make(2, 0);
  bytes[34] = 3;
  EXPECT_FALSE(Decode(bytes.data(), bytes.size(), kV4, m));
  bytes[34] = 255;
  EXPECT_FALSE(Decode(bytes.data(), bytes.size(), kV4, m));
}

TEST(MessageDecoding, JoinSwarmResponseDurationsAreClampedLogCodes) {
  auto bytes = Hex("03" + T + A4h + B4h + "ffff 0bb8 00 00 00");
  JoinSwarmResponse m;
  ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
  EXPECT_EQ(m.stillHereIntervalMin, LogCodedDurationMicros(3000));
  EXPECT_EQ(m.stillHereIntervalMax, LogCodedDurationMicros(3000));
  EXPECT_GT(m.stillHereIntervalMin, 0);
}

TEST(MessageDecoding, MiscResponseIs25To59Bytes) {
  for (size_t length : {24u, 25u, 59u, 60u}) {
    std::vector<uint8_t> bytes(length, 'a');
    bytes[0] = kMessageTypeMiscResponse;
    MiscResponse m;
    EXPECT_EQ(Decode(bytes.data(), bytes.size(), kV4, m), length == 25 || length == 59) << length;
    if (length == 59) {
      EXPECT_EQ(m.walletAddress, std::string(34, 'a'));
    }
  }
}

TEST(MessageDecoding, RequestAllPeersResponseCountsMustFit) {
  auto bytes = Hex("24 01 00 00 00 00 01" + A4h + B4h);
  RequestAllPeersResponse m;
  ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
  EXPECT_EQ(m.peers[0], EndpointList{A4});
  EXPECT_EQ(m.peers[5], EndpointList{B4});
  bytes.push_back(0xAA);  // spare bytes are ignored
  EXPECT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
  bytes = Hex("24 01 00 00 00 00 02" + A4h + B4h);
  EXPECT_FALSE(Decode(bytes.data(), bytes.size(), kV4, m));
  bytes = Hex("24 ff ff ff ff ff ff" + A6h);
  EXPECT_FALSE(Decode(bytes.data(), bytes.size(), kV6, m));
}

TEST(MessageDecoding, EndpointListsTakeWholeEndpointsOnly) {
  for (size_t k : {0u, 1u, 3u}) {
    std::vector<uint8_t> bytes = {kRequestPeersResponse, 2};
    for (size_t i = 0; i < k; ++i) {
      const auto e = Hex(A4h);
      bytes.insert(bytes.end(), e.begin(), e.end());
    }
    bytes.insert(bytes.end(), 5, 0xEE);
    RequestPeersResponse m;
    ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
    EXPECT_EQ(m.peers.size(), k);
    RequestRelays r;
    bytes[0] = kRequestRelays;
    ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV6, r));
    EXPECT_EQ(r.peers.size(), (2 + k * 6 + 5 - 2) / 18);
  }
}

TEST(MessageDecoding, AckOfExactly15BytesHasBaseZeroAndNoNumbers) {
  auto bytes = Hex("30 00000001 00000002 010203040506");
  Ack m;
  m.receivedSet = ReceivedSet{7, {13}};
  ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
  EXPECT_EQ(m.receivedSet, ReceivedSet{});
  // Fewer than 4 bytes of set: still base 0.
  bytes.push_back(0x11);
  ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
  EXPECT_EQ(m.receivedSet, ReceivedSet{});
  // A malformed bitfield keeps the base as read.
  bytes = Hex("30 00000001 00000002 010203040506 00000007 ff");
  ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV4, m));
  EXPECT_EQ(m.receivedSet, (ReceivedSet{7, {}}));
}

TEST(MessageDecoding, PayloadChunkPointsIntoTheDatagram) {
  auto bytes = Hex("04 00000001 00000002 00000003 aabbcc");
  Payload m;
  ASSERT_TRUE(Decode(bytes.data(), bytes.size(), kV6, m));
  EXPECT_EQ(m.chunk.data, bytes.data() + 13);
  EXPECT_EQ(m.chunk.size, 3u);
}

TEST(MessageDecoding, WrongTypeByteIsRejected) {
  auto bytes = Hex("08" + V + "00");
  Pong pong;
  EXPECT_FALSE(Decode(bytes.data(), bytes.size(), kV4, pong));
  Ping ping;
  EXPECT_TRUE(Decode(bytes.data(), bytes.size(), kV4, ping));
  EXPECT_FALSE(Decode(bytes.data(), 0, kV4, ping));
}

}  // namespace
}  // namespace p2p
