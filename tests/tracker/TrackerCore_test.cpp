#include "tracker/TrackerCore.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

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
  TrackerCoreTest() : core(Config()) { swarmId = p2p::crypto::swarmIdOf(key.publicKey()); }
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
    // The first viewer of each club is given the source (the policy has its
    // own test below).
    if (n < 8) {
      EXPECT_EQ(r.peers[0], source);
    }
    EXPECT_LE(r.peers.size(), 1u + TrackerConfig{}.extraPeers);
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
    crypto_sign_ed25519_detached(reinterpret_cast<uint8_t*>(&sig[0]), nullptr, over.data(), 16,
                                 key.data());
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

// The wallet viewers are told is the one the current source names. A source
// that joins again without one (its address cleared, the broadcast started
// again or its program restarted) leaves the swarm without one, and a source
// that leaves takes its wallet with it; while it runs, its StillHere keeps the
// wallet it names, and viewers' messages never change it.
TEST_F(TrackerCoreTest, TheSwarmsWalletIsTheOneItsSourceNamesNow) {
  const Endpoint viewer = V4("127.0.0.1", 41000);
  auto viewerJoinWallet = [&] {
    return decode<p2p::JoinSwarmResponse>(send(viewer, join(2)).at(0)).walletAddress;
  };
  auto miscWallet = [&] {
    std::string wallet;
    misc(viewer, 2, 24, &wallet);
    return wallet;
  };
  auto stillHere = [&](uint8_t n, p2p::MiscDictionary dict) {
    p2p::StillHere m;
    m.peerToken = token(n);
    m.swarmId = swarmId;
    m.miscDictionary = std::move(dict);
    return send(source, m);
  };
  auto withoutWallet = [&] {
    auto d = sourceDict();
    d.erase(std::string("wallet"));
    return d;
  };
  auto leave = [&](uint8_t n) {
    p2p::LeaveSwarm m;
    m.peerToken = token(n);
    m.swarmId = swarmId;
    send(source, m);
  };

  // A broadcast with a wallet: viewers get it on joining and when they ask.
  send(source, join(1, sourceDict()));
  EXPECT_EQ(viewerJoinWallet(), "WALLET-XYZ");
  EXPECT_EQ(miscWallet(), "WALLET-XYZ");
  // It runs on: its StillHere keeps the wallet; a viewer's join, StillHere
  // and leave do not touch it.
  EXPECT_EQ(stillHere(1, sourceDict()).size(), 1u);
  send(V4("127.0.0.1", 41001), join(3));
  leave(3);
  EXPECT_EQ(miscWallet(), "WALLET-XYZ");

  // The broadcast ends: nothing is announced until the next one.
  leave(1);
  EXPECT_EQ(miscWallet(), "");
  // The next broadcast (a new token, as after a restart) with its address
  // cleared announces none.
  send(source, join(4, withoutWallet()));
  EXPECT_EQ(viewerJoinWallet(), "");
  EXPECT_EQ(miscWallet(), "");
  // A source that gives a wallet while it runs (tipping enabled while live)
  // announces it from its next StillHere.
  stillHere(4, sourceDict());
  EXPECT_EQ(miscWallet(), "WALLET-XYZ");

  // The source's own re-join without the wallet (the same token, without a
  // leave) clears it too.
  send(source, join(4, withoutWallet()));
  EXPECT_EQ(miscWallet(), "");
  EXPECT_EQ(viewerJoinWallet(), "");

  // A source that times out takes its wallet with it.
  stillHere(4, sourceDict());
  EXPECT_EQ(miscWallet(), "WALLET-XYZ");
  core.expire(1'000'000 + TrackerConfig{}.memberTimeoutUs + 1);
  EXPECT_EQ(core.memberCount(), 0u);
  EXPECT_EQ(viewerJoinWallet(), "");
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

// Dictionary keys and texts come straight off the wire: bytes that are not
// printable ASCII (invalid UTF-8 among them) are logged hex-encoded, and the
// line stays valid JSON.
TEST_F(TrackerCoreTest, LoggedKeysAndTextsThatAreNotPrintableAreHexEncoded) {
  std::vector<std::string> lines;
  core.setMessageLog([&](const std::string& line) { lines.push_back(line); });
  struct Case {
    std::string key;
    std::string value;
    const char* loggedKey;
    const char* loggedValue;
  };
  const Case cases[] = {
      {std::string("\xc3\x28", 2), "abc", "hex:c328", "abc"},             // invalid UTF-8 key
      {"name", std::string("\xff\xfe", 2), "name", "hex:fffe"},           // invalid UTF-8 text
      {std::string("\xc3\xa9t\xc3\xa9", 5), "x", "hex:c3a974c3a9", "x"},  // valid UTF-8, not ASCII
      {std::string("a\nb", 3), std::string("\0", 1), "hex:610a62", "hex:00"},
  };
  uint8_t n = 10;
  for (const Case& c : cases) {
    p2p::MiscDictionary d;
    d[c.key] = c.value;
    lines.clear();
    EXPECT_FALSE(send(V4("127.0.0.1", 41000), join(n++, d)).empty());
    ASSERT_EQ(lines.size(), 1u);
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["dictionary"][c.loggedKey], c.loggedValue) << lines[0];
  }
}

// Whatever fails while a datagram is handled costs that datagram only: the
// failure is reported as a warning and the next datagram is answered.
TEST_F(TrackerCoreTest, AFailureWhileHandlingADatagramDropsOnlyThatDatagram) {
  std::vector<std::string> warnings;
  core.setWarningLog([&](const std::string& line) { warnings.push_back(line); });
  core.setMessageLog([](const std::string&) { throw std::runtime_error("log sink broke"); });
  std::vector<Datagram> out;
  EXPECT_NO_THROW(out = send(V4("127.0.0.1", 41000), join(2)));
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("log sink broke"), std::string::npos) << warnings[0];
  core.setMessageLog({});
  EXPECT_FALSE(send(V4("127.0.0.1", 41000), join(2)).empty());
}

// A swarm whose members all went (timed out or left) is forgotten with the
// clubs of its tokens, a member timeout after the last one went.
TEST_F(TrackerCoreTest, EmptySwarmsAreForgottenWithTheirClubs) {
  for (uint8_t n = 0; n < 50; ++n) {
    p2p::JoinSwarm m = join(n);
    m.swarmId.fill(n);  // a swarm of its own each
    send(V4("127.0.0.1", uint16_t(42000 + n)), m, 0);
  }
  p2p::LeaveSwarm leave;
  leave.peerToken = token(1);
  leave.swarmId.fill(1);
  send(V4("127.0.0.1", 42001), leave, 10'000'000);
  EXPECT_EQ(core.swarmCount(), 50u);
  EXPECT_EQ(core.memberCount(), 49u);
  core.expire(40'000'000);  // every member has timed out; their clubs are still kept
  EXPECT_EQ(core.memberCount(), 0u);
  EXPECT_EQ(core.clubEntryCount(), 50u);
  core.expire(80'000'000);
  EXPECT_EQ(core.swarmCount(), 0u);
  EXPECT_EQ(core.clubEntryCount(), 0u);
}

// A token that re-joins soon after it left keeps its club; one that comes
// back after its club was forgotten gets the next club in turn.
TEST_F(TrackerCoreTest, AQuickRejoinKeepsItsClub) {
  send(source, join(1, sourceDict()), 0);
  auto club = [&](uint8_t n, int64_t now) {
    auto replies = send(V4("127.0.0.1", uint16_t(41000 + n)), join(n), now);
    return replies.empty() ? -1 : int(decode<p2p::JoinSwarmResponse>(replies[0]).club);
  };
  EXPECT_EQ(club(2, 0), 0);
  EXPECT_EQ(club(3, 0), 1);
  p2p::LeaveSwarm leave;
  leave.peerToken = token(2);
  leave.swarmId = swarmId;
  send(V4("127.0.0.1", 41002), leave, 1'000'000);
  core.expire(2'000'000);
  EXPECT_EQ(club(2, 3'000'000), 0);
}

// Caps on swarms and members: beyond them a request is refused (no reply)
// and a warning is written at most once a minute per cap.
TEST(TrackerCoreCaps, RequestsBeyondTheSwarmAndMemberCapsAreRefusedWithARareWarning) {
  TrackerConfig config;
  config.seed = 1;
  config.maxSwarms = 3;
  config.maxMembers = 5;
  TrackerCore core(config);
  std::vector<std::string> warnings;
  core.setWarningLog([&](const std::string& line) { warnings.push_back(line); });
  auto joinSwarm = [&](uint8_t swarm, uint8_t member, int64_t now) {
    p2p::JoinSwarm m;
    m.peerToken.fill(member);
    m.swarmId.fill(swarm);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(Encode(m, p2p::AddressFamily::kV4, bytes));
    return core.onDatagram(V4("127.0.0.1", uint16_t(43000 + member)), bytes.data(), bytes.size(),
                           now);
  };
  EXPECT_FALSE(joinSwarm(1, 1, 0).empty());
  EXPECT_FALSE(joinSwarm(2, 2, 0).empty());
  EXPECT_FALSE(joinSwarm(3, 3, 0).empty());
  EXPECT_TRUE(joinSwarm(4, 4, 0).empty());  // a fourth swarm
  EXPECT_TRUE(joinSwarm(5, 5, 1'000'000).empty());
  EXPECT_EQ(core.swarmCount(), 3u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("refusing a new swarm"), std::string::npos) << warnings[0];

  EXPECT_FALSE(joinSwarm(1, 6, 2'000'000).empty());
  EXPECT_FALSE(joinSwarm(1, 7, 2'000'000).empty());
  EXPECT_TRUE(joinSwarm(1, 8, 2'000'000).empty());  // a sixth member
  EXPECT_TRUE(joinSwarm(2, 9, 3'000'000).empty());
  EXPECT_FALSE(joinSwarm(1, 1, 3'000'000).empty());  // members already known are answered
  EXPECT_EQ(core.memberCount(), 5u);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[1].find("refusing a new member"), std::string::npos) << warnings[1];

  EXPECT_TRUE(joinSwarm(4, 4, 59'000'000).empty());
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(joinSwarm(4, 4, 61'000'000).empty());
  EXPECT_EQ(warnings.size(), 3u);

  // Once the members have timed out and their swarms are forgotten, there
  // is room again.
  core.expire(200'000'000);
  core.expire(240'000'000);
  EXPECT_EQ(core.swarmCount(), 0u);
  EXPECT_FALSE(joinSwarm(4, 4, 240'000'000).empty());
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

namespace varno::tracker {
namespace {

// The peer list makes viewers feed each other: the source goes only to the
// first `sourceListedPerClub` viewers of each club that are still members
// (again on their re-joins), and to a viewer that has no one else to be given;
// the others get members, half of them from their own club.
TEST_F(TrackerCoreTest, TheSourceIsListedToTheFirstViewersOfEachClubOnly) {
  struct Case {
    size_t perClub;
    size_t viewers;
  } cases[] = {{0, 8}, {1, 13}, {2, 19}, {SIZE_MAX, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perClub);
    TrackerConfig config = Config();
    config.sourceListedPerClub = c.perClub;
    core = TrackerCore(config);
    send(source, join(1, sourceDict()));
    std::map<uint8_t, size_t> listedPerClub;
    std::map<Endpoint, uint8_t> clubOf;
    for (uint8_t n = 2; n < 2 + c.viewers; ++n) {
      const Endpoint viewer = V4("127.0.0.1", uint16_t(41000 + n));
      auto r = decode<p2p::JoinSwarmResponse>(send(viewer, join(n)).at(0));
      clubOf[viewer] = r.club;
      const bool listed = std::find(r.peers.begin(), r.peers.end(), source) != r.peers.end();
      const bool alone = n == 2;
      const bool expected = alone || listedPerClub[r.club] < c.perClub;
      EXPECT_EQ(listed, expected) << "viewer " << int(n);
      if (listed) {
        EXPECT_EQ(r.peers[0], source);
        ++listedPerClub[r.club];
      }
      EXPECT_LE(r.peers.size(), (listed ? 1 : 0) + config.extraPeers);
      EXPECT_EQ(r.peers.size() - (listed ? 1 : 0), std::min<size_t>(config.extraPeers, n - 2));
      if (!listed && c.perClub != SIZE_MAX) {
        // Half from the own club when there are enough members there.
        size_t ownAvailable = 0, own = 0;
        for (const auto& [endpoint, club] : clubOf)
          if (endpoint != viewer && club == r.club) ++ownAvailable;
        for (const Endpoint& p : r.peers)
          if (clubOf.count(p) && clubOf[p] == r.club) ++own;
        EXPECT_GE(own, std::min<size_t>(ownAvailable, (config.extraPeers + 1) / 2));
      }
    }
  }
}

TEST_F(TrackerCoreTest, AListedViewerKeepsTheSourceOnRejoinAndItsLeaveFreesTheSlot) {
  TrackerConfig config = Config();
  config.sourceListedPerClub = 1;
  core = TrackerCore(config);
  send(source, join(1, sourceDict()));
  auto peersOf = [&](uint8_t n) {
    return decode<p2p::JoinSwarmResponse>(send(V4("127.0.0.1", uint16_t(41000 + n)), join(n)).at(0))
        .peers;
  };
  auto hasSource = [&](const std::vector<Endpoint>& peers) {
    return std::find(peers.begin(), peers.end(), source) != peers.end();
  };
  for (uint8_t n = 2; n < 8; ++n)
    EXPECT_TRUE(hasSource(peersOf(n))) << int(n);  // clubs 0-5, one each
  EXPECT_FALSE(hasSource(peersOf(8)));             // club 0's second viewer
  EXPECT_TRUE(hasSource(peersOf(2)));              // club 0's listed viewer re-joins
  EXPECT_FALSE(hasSource(peersOf(8)));
  p2p::LeaveSwarm leave;
  leave.peerToken = token(3);
  leave.swarmId = swarmId;
  send(V4("127.0.0.1", 41003), leave);
  EXPECT_TRUE(hasSource(peersOf(9)));  // club 1's second viewer: its listed viewer is gone
}

}  // namespace
}  // namespace varno::tracker
