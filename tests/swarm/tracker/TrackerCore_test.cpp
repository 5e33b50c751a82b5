#include "TrackerCore.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "p2p/Messages.h"
#include "p2p/crypto/Keys.h"

namespace varno::tracker {
namespace {

using p2p::Decode;
using p2p::Encode;

Endpoint V4(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address_v4(address), port);
}

class TrackerCoreTest : public ::testing::Test {
 protected:
  TrackerCoreTest() : core(Config()) {
    swarmId = p2p::crypto::swarmIdOf(key.publicKey());
  }
  static TrackerConfig Config() {
    TrackerConfig c;
    c.seed = 99;
    return c;
  }

  p2p::Bytes16 token(uint8_t n) {
    p2p::Bytes16 t{};
    t.fill(n);
    return t;
  }

  template <typename M>
  std::vector<Datagram> send(const Endpoint& from, const M& m, int64_t now = 1'000'000) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(Encode(m, p2p::FamilyOf(from), bytes));
    return core.onDatagram(from, bytes.data(), bytes.size(), now);
  }

  p2p::JoinSwarm join(uint8_t n, p2p::MiscDictionary dict = {}) {
    p2p::JoinSwarm m;
    m.peerToken = token(n);
    m.swarmId = swarmId;
    m.miscDictionary = std::move(dict);
    return m;
  }

  p2p::MiscDictionary sourceDict(const std::string& chat = "5000") {
    p2p::MiscDictionary d;
    d[std::string("bitrate")] = int64_t(2'500'000);
    d[std::string("chat")] = chat;
    d[std::string("wallet")] = std::string("WALLET-XYZ");
    return d;
  }

  template <typename M>
  M decode(const Datagram& d) {
    M m;
    EXPECT_TRUE(Decode(d.bytes.data(), d.bytes.size(), p2p::FamilyOf(d.destination), m));
    return m;
  }

  uint32_t misc(const Endpoint& from, uint8_t n, uint32_t command, std::string* wallet = nullptr) {
    p2p::Misc m;
    m.peerToken = token(n);
    m.swarmId = swarmId;
    m.command = command;
    auto out = send(from, m);
    EXPECT_EQ(out.size(), 1u);
    auto r = decode<p2p::MiscResponse>(out.at(0));
    EXPECT_EQ(r.command, command);
    if (wallet) *wallet = r.walletAddress;
    return r.result;
  }

  p2p::crypto::SecretKey key{p2p::crypto::Seed{5, 5, 5}};
  p2p::crypto::SwarmId swarmId{};
  TrackerCore core;
  const Endpoint source = V4("127.0.0.1", 40000);
};

TEST_F(TrackerCoreTest, JoinIsAnsweredWithObservedEndpointClubPeersChatAndWallet) {
  auto out = send(source, join(1, sourceDict()));
  ASSERT_EQ(out.size(), 2u);  // JoinSwarmResponse, then the Cookie
  EXPECT_EQ(out[1].bytes[0], p2p::kCookie);

  std::vector<uint8_t> clubs;
  for (uint8_t n = 2; n < 9; ++n) {
    Endpoint viewer = V4("127.0.0.1", uint16_t(41000 + n));
    auto replies = send(viewer, join(n));
    ASSERT_GE(replies.size(), 1u);
    auto r = decode<p2p::JoinSwarmResponse>(replies[0]);
    EXPECT_EQ(replies[0].destination, viewer);
    EXPECT_EQ(r.peerToken, token(n));
    EXPECT_EQ(r.peerId, viewer);
    ASSERT_FALSE(r.peers.empty());
    EXPECT_EQ(r.peers[0], source);
    EXPECT_LE(r.peers.size(), 5u);
    EXPECT_TRUE(r.hasChatServer);
    EXPECT_EQ(r.chatServer, V4("127.0.0.1", 5000));
    EXPECT_EQ(r.walletAddress, "WALLET-XYZ");
    EXPECT_GE(r.stillHereIntervalMin, 8'000'000);
    EXPECT_LE(r.stillHereIntervalMin, r.stillHereIntervalMax);
    clubs.push_back(r.club);
  }
  EXPECT_EQ(clubs, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 0}));
  // A re-join keeps its club.
  auto again = decode<p2p::JoinSwarmResponse>(send(V4("127.0.0.1", 41004), join(4))[0]);
  EXPECT_EQ(again.club, 2);
}

TEST_F(TrackerCoreTest, ChatWithAnAddressNamesThatAddress) {
  send(source, join(1, sourceDict("10.1.2.3+7000")));
  auto r = decode<p2p::JoinSwarmResponse>(send(V4("127.0.0.1", 41000), join(2))[0]);
  EXPECT_EQ(r.chatServer, V4("10.1.2.3", 7000));
}

TEST_F(TrackerCoreTest, SourceSignatureOverTheCookieIsChecked) {
  auto out = send(source, join(1, sourceDict()));
  auto cookie = decode<p2p::Cookie>(out.at(1)).cookie;

  auto signedDict = [&](const p2p::Bytes16& over) {
    auto d = sourceDict();
    std::string sig(64, '\0');
    crypto_sign_ed25519_detached(reinterpret_cast<uint8_t*>(&sig[0]), nullptr, over.data(), 16, key.data());
    d[std::string("src")] = sig;
    d[std::string("pubk")] = std::string(reinterpret_cast<const char*>(key.publicKeyData()), 32);
    return d;
  };
  p2p::StillHere bad;
  bad.peerToken = token(1);
  bad.cookie = cookie;
  bad.swarmId = swarmId;
  p2p::Bytes16 wrong = cookie;
  wrong[0] ^= 1;
  bad.miscDictionary = signedDict(wrong);
  EXPECT_TRUE(send(source, bad).empty());
  EXPECT_FALSE(core.members().at(0).verifiedSource);

  p2p::StillHere good = bad;
  good.miscDictionary = signedDict(cookie);
  auto replies = send(source, good);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes[0], p2p::kStillHereResponse);
  EXPECT_TRUE(core.members().at(0).verifiedSource);

  // A message carrying another non-zero cookie is ignored.
  p2p::StillHere stale = good;
  stale.cookie = wrong;
  EXPECT_TRUE(send(source, stale).empty());
}

TEST_F(TrackerCoreTest, MiscCommands) {
  std::string wallet;
  EXPECT_EQ(misc(V4("127.0.0.1", 41000), 2, 32), 8u);  // no source yet: offline
  send(source, join(1, sourceDict()));
  send(V4("127.0.0.1", 41000), join(2));
  send(V4("127.0.0.1", 41001), join(3));
  EXPECT_EQ(misc(V4("127.0.0.1", 41000), 2, 2), 2u);
  EXPECT_EQ(misc(V4("127.0.0.1", 41000), 2, 24, &wallet), 2'500'000u);
  EXPECT_EQ(wallet, "WALLET-XYZ");
  EXPECT_EQ(misc(V4("127.0.0.1", 41000), 2, 32), 0u);
  EXPECT_EQ(misc(V4("127.0.0.1", 41000), 2, 4), 1u);
  EXPECT_EQ(misc(V4("127.0.0.1", 41000), 2, 4), 0u);
  p2p::LeaveSwarm leave;
  leave.peerToken = token(3);
  leave.swarmId = swarmId;
  EXPECT_TRUE(send(V4("127.0.0.1", 41001), leave).empty());
  EXPECT_EQ(misc(V4("127.0.0.1", 41000), 2, 2), 1u);
}

TEST_F(TrackerCoreTest, HooksDropJoinsMuteFoadAndCookie) {
  core.dropJoins(1);
  EXPECT_TRUE(send(V4("127.0.0.1", 41000), join(2)).empty());
  EXPECT_FALSE(send(V4("127.0.0.1", 41000), join(2)).empty());
  core.setMute(true);
  EXPECT_TRUE(send(V4("127.0.0.1", 41000), join(2)).empty());
  core.setMute(false);

  auto foad = core.makeFoad(V4("127.0.0.1", 41000));
  ASSERT_TRUE(foad);
  EXPECT_EQ(decode<p2p::FOAD>(*foad).peerToken, token(2));
  EXPECT_FALSE(core.makeFoad(V4("127.0.0.1", 1)));

  Token fixed{};
  fixed.fill(0xAB);
  auto cookie = core.makeCookie(V4("127.0.0.1", 41000), fixed);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(decode<p2p::Cookie>(*cookie).cookie, fixed);
}

TEST_F(TrackerCoreTest, EveryReceivedMessageIsLoggedAsOneJsonLine) {
  std::vector<std::string> lines;
  core.setMessageLog([&](const std::string& line) { lines.push_back(line); });
  send(source, join(1, sourceDict()));
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["type"], "JoinSwarm");
  EXPECT_EQ(j["from"], "127.0.0.1:40000");
  EXPECT_EQ(j["dictionary"]["bitrate"], 2'500'000);
  EXPECT_EQ(j["dictionary"]["chat"], "5000");
}

TEST_F(TrackerCoreTest, SilentMembersAreForgotten) {
  send(V4("127.0.0.1", 41000), join(2), 0);
  core.expire(30'000'000);
  EXPECT_EQ(core.viewerCount(), 1u);
  core.expire(40'000'000);
  EXPECT_EQ(core.viewerCount(), 0u);
}

TEST_F(TrackerCoreTest, MalformedInputIsIgnored) {
  for (size_t n = 0; n < 80; ++n) {
    std::vector<uint8_t> junk(n, 0x00);
    EXPECT_TRUE(core.onDatagram(source, junk.data(), junk.size(), 0).empty());
  }
  auto m = join(1);
  std::vector<uint8_t> bytes;
  Encode(m, p2p::AddressFamily::kV4, bytes);
  bytes.pop_back();  // the dictionary loses its terminator
  EXPECT_TRUE(core.onDatagram(source, bytes.data(), bytes.size(), 0).empty());
}

}  // namespace
}  // namespace varno::tracker
