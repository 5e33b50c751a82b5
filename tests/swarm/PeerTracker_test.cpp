#include "p2p/Peer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "p2p/SwarmHealth.h"
#include "p2p/crypto/BatchSigner.h"
#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Chunk.h"
#include "support/RecordingLogger.h"
#include "swarm/support/PeerTestSupport.h"

namespace p2p::peer_test {
namespace {

using std::chrono::microseconds;

constexpr int64_t kStart = 5'000'000'000;
constexpr uint32_t kSeed = 7;

Endpoint V4(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address_v4(address), port);
}

std::set<std::string> Keys(const MiscDictionary& d) {
  std::set<std::string> keys;
  for (const auto& [k, v] : d) keys.insert(std::get<std::string>(k));
  return keys;
}

template <typename T>
T Entry(const MiscDictionary& d, const char* key) {
  return std::get<T>(d.at(MiscValue(std::string(key))));
}

class PeerTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSwarmHealthForTesting(); }
  void TearDown() override {
    peer->stop();
    scheduler->runDue();
  }

  // The token the seeded random source gives: 32 cookie-key draws, then 16.
  static Bytes16 ExpectedToken() {
    std::mt19937 engine(kSeed);
    for (int i = 0; i < 32; ++i) engine();
    Bytes16 token{};
    for (auto& b : token) b = uint8_t(engine() & 0xFF);
    return token;
  }

  template <typename Message>
  void receive(const Endpoint& from, const Message& m) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Encode(m, FamilyOf(from), bytes));
    peer->onReceive(from, bytes.data(), bytes.size());
  }

  JoinSwarmResponse joinResponse(uint8_t club = 2) {
    JoinSwarmResponse r;
    r.peerToken = ExpectedToken();
    r.peerId = V4("198.51.100.7", 4000);
    r.stillHereIntervalMin = 8'000'000;
    r.stillHereIntervalMax = 12'000'000;
    r.club = club;
    return r;
  }

  void startViewer() { peer->initAsViewer(key.publicKeyData()); }
  void startSource(const Endpoint& chat = V4("0.0.0.0", 5000)) { peer->initAsSource(key, chat); }
  void acceptJoin(JoinSwarmResponse r) {
    receive(tracker, r);
    scheduler->runDue();
  }
  void acceptJoin() { acceptJoin(joinResponse()); }

  void advance(int64_t us) { scheduler->advance(microseconds(us)); }
  int64_t now() const { return scheduler->now().count(); }

  Cookie cookie(uint8_t fill) {
    Cookie c;
    c.peerToken = ExpectedToken();
    c.cookie.fill(fill);
    return c;
  }
  MiscResponse misc(uint32_t command, uint32_t result, std::string wallet = "") {
    MiscResponse m;
    m.peerToken = ExpectedToken();
    m.command = command;
    m.result = result;
    m.walletAddress = std::move(wallet);
    return m;
  }

  const Endpoint tracker = V4("10.0.0.1", 9000);
  std::shared_ptr<ManualScheduler> scheduler =
      std::make_shared<ManualScheduler>(microseconds(kStart));
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>(scheduler);
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<Peer> peer =
      std::make_shared<Peer>(sender, scheduler, delegate, tracker, SeededRandom(kSeed));
  crypto::SecretKey key{crypto::Seed{1, 2, 3, 4}};
};

TEST_F(PeerTrackerTest, ConstructionDoesNoIoAndStartsNoTimer) {
  EXPECT_TRUE(sender->sent().empty());
  EXPECT_EQ(scheduler->pending(), 0u);
  EXPECT_FALSE(peer->isJoined());
  EXPECT_FALSE(peer->hasLeft());
  EXPECT_EQ(peer->liveViewersCount(), 0u);
  EXPECT_EQ(peer->swarmStatus(), 0u);
  EXPECT_EQ(peer->estimatedMemoryUsage(), 8704u + std::string().capacity());
  EXPECT_EQ(peer->now(), kStart);
}

TEST_F(PeerTrackerTest, DatagramsBeforeInitAreDropped) {
  receive(tracker, cookie(0x11));
  receive(tracker, joinResponse());
  scheduler->runDue();
  EXPECT_FALSE(peer->isJoined());
  EXPECT_TRUE(sender->sent().empty());
  startViewer();
  auto joins = sender->ofType(kJoinSwarm);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(DecodeAs<JoinSwarm>(joins[0]).cookie, Bytes16{});  // the early Cookie was not kept
}

TEST_F(PeerTrackerTest, FirstJoinGoesOutAtOnceWithSpanZero) {
  startViewer();
  auto joins = sender->ofType(kJoinSwarm);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].to, tracker);
  JoinSwarm m = DecodeAs<JoinSwarm>(joins[0]);
  EXPECT_EQ(m.peerToken, ExpectedToken());
  crypto::BatchVerifier verifier(key.publicKeyData());
  EXPECT_EQ(m.swarmId, verifier.swarmId());
  EXPECT_EQ(Entry<uint64_t>(m.miscDictionary, "span"), 0u);
}

TEST_F(PeerTrackerTest, JoinRetriesGrowByOneToTwoTimes) {
  startViewer();
  advance(19'500'000);
  auto joins = sender->ofType(kJoinSwarm);
  ASSERT_GE(joins.size(), 4u);
  int64_t previous = 0;
  for (size_t i = 1; i < joins.size(); ++i) {
    int64_t gap = joins[i].time - joins[i - 1].time;
    if (i == 1) {
      EXPECT_GE(gap, 1'000'000);
      EXPECT_LE(gap, 2'000'000);
    } else {
      EXPECT_GE(gap, previous);
      EXPECT_LE(gap, 2 * previous);
    }
    previous = gap;
  }
}

TEST_F(PeerTrackerTest, UnansweredJoinTimesOutAfterTwentySeconds) {
  varno::test::ScopedRecordingLogger log;
  startViewer();
  advance(20'500'000);
  EXPECT_FALSE(peer->isDead());
  EXPECT_EQ(peer->swarmStatus(), 0u);
  advance(1'000'000);
  EXPECT_TRUE(peer->isDead());
  EXPECT_EQ(peer->swarmStatus(), 2u);
  EXPECT_TRUE(log->contains("timed out while trying to join swarm", basis::log::kError));
  size_t sent = sender->sent().size();
  advance(60'000'000);
  EXPECT_EQ(sender->sent().size(), sent);
}

TEST_F(PeerTrackerTest, AcceptedJoinSetsState) {
  startViewer();
  advance(300'000);
  acceptJoin();
  EXPECT_TRUE(peer->isJoined());
  EXPECT_EQ(peer->joinTime(), now());
  EXPECT_EQ(peer->publicEndpoint(), V4("198.51.100.7", 4000));
  EXPECT_EQ(peer->clubOf(), 2);
  int64_t interval = peer->stillHereInterval();
  EXPECT_GE(interval, 8'000'000);
  EXPECT_LE(interval, 12'100'000);  // log-coded on the wire: the code at or above 12 s
}

// The first StillHere goes out once the interval has passed since the last
// JoinSwarm was sent (not since the response arrived). A peer without club
// connections re-joins 2 s after each response, and every JoinSwarm restarts
// that wait, so a short interval is used here.
TEST_F(PeerTrackerTest, FirstStillHereFollowsTheIntervalFromTheLastJoinSwarm) {
  startViewer();
  advance(300'000);
  auto r = joinResponse();
  r.stillHereIntervalMin = r.stillHereIntervalMax = 1'000'000;
  acceptJoin(r);
  EXPECT_EQ(peer->stillHereInterval(), 1'000'000);
  int64_t lastJoin = sender->ofType(kJoinSwarm).back().time;
  advance(2'500'000);
  auto stillHere = sender->ofType(kStillHere);
  ASSERT_EQ(stillHere.size(), 1u);
  EXPECT_EQ(stillHere[0].time - lastJoin, 2'000'000);  // the first tick strictly past 1 s
  // A viewer's dictionaries hold the four report entries only.
  EXPECT_EQ(Keys(DecodeAs<StillHere>(stillHere[0]).miscDictionary),
            (std::set<std::string>{"span", "skips", "uld", "dld"}));
  // The first report after joining is measured from the last report (the JoinSwarm).
  EXPECT_EQ(Entry<uint64_t>(DecodeAs<StillHere>(stillHere[0]).miscDictionary, "span"), 2'000'000u);
  // A re-join is due 2 s after the response while the peer has no club connection.
  advance(1'000'000);
  EXPECT_EQ(sender->ofType(kJoinSwarm).back().time, lastJoin + 3'000'000);
}

TEST_F(PeerTrackerTest, IntervalBoundsGivenInReverseAreSwapped) {
  startViewer();
  auto r = joinResponse();
  r.stillHereIntervalMin = 12'000'000;
  r.stillHereIntervalMax = 8'000'000;
  acceptJoin(r);
  EXPECT_GE(peer->stillHereInterval(), 8'000'000);
  EXPECT_LE(peer->stillHereInterval(), 12'100'000);
}

TEST_F(PeerTrackerTest, RejoinBackOffIsCappedAtThirtySeconds) {
  startViewer();
  acceptJoin();
  sender->clear();
  advance(600'000'000);  // no club connection, no tracker: re-joins for ten minutes
  auto joins = sender->ofType(kJoinSwarm);
  ASSERT_GE(joins.size(), 10u);
  int64_t largest = 0;
  for (size_t i = 1; i < joins.size(); ++i)
    largest = std::max(largest, joins[i].time - joins[i - 1].time);
  EXPECT_LE(largest, 30'000'000);
  EXPECT_GE(largest, 15'000'000);
  EXPECT_FALSE(peer->isDead());  // re-joining has no time-out
}

TEST_F(PeerTrackerTest, ReplyChecksNeedTrackerAddressPortAndToken) {
  struct Case {
    const char* name;
    Endpoint from;
    bool ownToken;
    bool accepted;
  };
  const Case cases[] = {
      {"other port", V4("10.0.0.1", 9001), true, false},
      {"other address", V4("10.0.0.2", 9000), true, false},
      {"other token", V4("10.0.0.1", 9000), false, false},
      {"tracker", V4("10.0.0.1", 9000), true, true},
  };
  varno::test::ScopedRecordingLogger log;
  startViewer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = joinResponse();
    if (!c.ownToken) r.peerToken[0] ^= 1;
    receive(c.from, r);
    EXPECT_EQ(peer->isJoined(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(log->contains("ignoring joined swarm message", basis::log::kDebug));
    }
    log->clear();
  }
}

TEST_F(PeerTrackerTest, CookiesAreAnsweredAtLeastFiveSecondsApart) {
  startViewer();
  acceptJoin();
  sender->clear();
  receive(tracker, cookie(0xAA));
  scheduler->runDue();
  auto answers = sender->ofType(kStillHere);
  ASSERT_EQ(answers.size(), 1u);  // the first Cookie is answered at once
  EXPECT_EQ(DecodeAs<StillHere>(answers[0]).cookie, cookie(0xAA).cookie);
  advance(1'000'000);
  sender->clear();
  int64_t arrival = now();
  receive(tracker, cookie(0xBB));
  advance(3'999'000);
  size_t early = 0;
  for (auto& d : sender->ofType(kStillHere)) early += d.time < arrival + 4'000'000 ? 1 : 0;
  EXPECT_EQ(early, 0u);
  advance(1'000);
  bool answered = false;
  for (auto& d : sender->ofType(kStillHere))
    answered |=
        d.time == arrival + 4'000'000 && DecodeAs<StillHere>(d).cookie == cookie(0xBB).cookie;
  EXPECT_TRUE(answered);
}

TEST_F(PeerTrackerTest, CookieBeforeJoinIsAnsweredWithJoinSwarm) {
  startViewer();
  sender->clear();
  receive(tracker, cookie(0x42));
  scheduler->runDue();
  auto joins = sender->ofType(kJoinSwarm);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(DecodeAs<JoinSwarm>(joins[0]).cookie, cookie(0x42).cookie);
}

TEST_F(PeerTrackerTest, SourceDictionaryGainsCredentialsOnceTheCookieIsNonZero) {
  peer->setWalletAddress("1BoatSLRHtKNngkdXEeobR76b53LETtpyT");
  peer->setBitrate(2'500'000);
  startSource();
  auto first = DecodeAs<JoinSwarm>(sender->ofType(kJoinSwarm).at(0)).miscDictionary;
  EXPECT_EQ(Keys(first),
            (std::set<std::string>{"span", "skips", "uld", "dld", "bitrate", "chat", "wallet"}));
  EXPECT_EQ(Entry<std::string>(first, "chat"), "5000");
  EXPECT_EQ(Entry<int64_t>(first, "bitrate"), 2'500'000);
  acceptJoin();
  receive(tracker, cookie(0x00));  // an all-zero cookie gives no credentials
  scheduler->runDue();
  EXPECT_EQ(
      Keys(DecodeAs<StillHere>(sender->ofType(kStillHere).back()).miscDictionary).count("src"), 0u);
  advance(6'000'000);
  receive(tracker, cookie(0x5C));
  scheduler->runDue();
  auto dict = DecodeAs<StillHere>(sender->ofType(kStillHere).back()).miscDictionary;
  ASSERT_EQ(Keys(dict).count("src"), 1u);
  auto src = Entry<std::string>(dict, "src");
  auto pubk = Entry<std::string>(dict, "pubk");
  ASSERT_EQ(src.size(), 64u);
  ASSERT_EQ(pubk.size(), 32u);
  EXPECT_EQ(0, std::memcmp(pubk.data(), key.publicKeyData(), 32));
  Bytes16 c = cookie(0x5C).cookie;
  EXPECT_EQ(0, crypto_sign_ed25519_verify_detached(reinterpret_cast<const uint8_t*>(src.data()),
                                                   c.data(), c.size(), key.publicKeyData()));
}

TEST_F(PeerTrackerTest, ChatTextNamesAnAddressOnlyWhenOneIsGiven) {
  startSource(V4("10.0.0.2", 5000));
  auto dict = DecodeAs<JoinSwarm>(sender->ofType(kJoinSwarm).at(0)).miscDictionary;
  EXPECT_EQ(Entry<std::string>(dict, "chat"), "10.0.0.2+5000");
}

TEST_F(PeerTrackerTest, SourceUsesThreeSecondsAfterItsFirstStillHere) {
  startSource();
  auto r = joinResponse();
  r.stillHereIntervalMin = r.stillHereIntervalMax = 1'000'000;
  acceptJoin(r);
  advance(2'500'000);
  ASSERT_EQ(sender->ofType(kStillHere).size(), 1u);
  EXPECT_EQ(peer->stillHereInterval(), 3'000'000);
}

TEST_F(PeerTrackerTest, SessionTagBytes) {
  // 2000-01-01 00:00:01.500 UTC, random value 0x1234.
  int64_t ticks = (946'684'800'000LL + 1'500) * 10'000;
  EXPECT_EQ(Peer::makeSessionTag(ticks, 0x1234), (SessionTag{0, 0, 0, 1, 128, 0x34}));
  // 2026-12-12 00:00:00.999: 851,990,400 s since 2000.
  ticks = (946'684'800'000LL + 851'990'400'000LL + 999) * 10'000;
  EXPECT_EQ(Peer::makeSessionTag(ticks, 0xFF), (SessionTag{0x32, 0xC8, 0x57, 0x80, 255, 0xFF}));
}

TEST_F(PeerTrackerTest, ProofKeyIsTheDigestOfItsFixedText) {
  uint8_t expected[32];
  const char text[] = "varno proof key v1";
  crypto_hash_sha256(expected, reinterpret_cast<const uint8_t*>(text), 18);
  auto key = Peer::makeProofKey();
  EXPECT_EQ(0, std::memcmp(key.data(), expected, 32));
}

TEST_F(PeerTrackerTest, MiscResponsesSetCountBitrateStatusAndWallet) {
  startViewer();
  acceptJoin();
  receive(tracker, misc(2, 7));
  EXPECT_EQ(peer->liveViewersCount(), 7u);
  receive(tracker, misc(24, 2'500'000, "WALLET-1"));
  EXPECT_EQ(SwarmBitrate(), 2'500'000u);
  EXPECT_EQ(peer->walletAddress(), "WALLET-1");
  receive(tracker, misc(32, 8));
  EXPECT_EQ(peer->swarmStatus(), 8u);
  receive(tracker, misc(32, 5));
  EXPECT_EQ(peer->swarmStatus(), 8u);
  receive(tracker, misc(32, 0));
  EXPECT_EQ(peer->swarmStatus(), 0u);
  SetSwarmStatus(kSwarmStatusZeroBitrate);
  receive(tracker, misc(32, 8));
  EXPECT_EQ(peer->swarmStatus(), 4u);
  receive(tracker, misc(8, 1'000'000));
  EXPECT_EQ(SwarmBitrate(), 1'000'000u);
  // A reply with another token changes nothing.
  auto other = misc(2, 99);
  other.peerToken[5] ^= 0xFF;
  receive(tracker, other);
  EXPECT_EQ(peer->liveViewersCount(), 7u);
}

TEST_F(PeerTrackerTest, ViewerSendsItsPeriodicRequests) {
  startViewer();
  acceptJoin();
  sender->clear();
  advance(10'500'000);
  std::map<uint32_t, int> commands;
  for (auto& d : sender->ofType(kMessageTypeMisc)) ++commands[DecodeAs<Misc>(d).command];
  EXPECT_EQ(commands[2], 1);   // every 10 s (strictly more than)
  EXPECT_EQ(commands[24], 3);  // every 3 s
  EXPECT_EQ(commands[32], 1);
  EXPECT_EQ(sender->ofType(kChatServer).size(), 2u);  // every 5 s until it knows one
}

// The streamer's program may start its chat server again on another port or
// address: the viewer follows the tracker's latest endpoint and tells its
// delegate of each new one. The same endpoint again, an answer without one,
// and announcements from anywhere but the tracker with its token change
// nothing.
TEST_F(PeerTrackerTest, ViewerFollowsEachNewChatServerTheTrackerAnnounces) {
  startViewer();
  auto r = joinResponse();
  r.hasChatServer = true;
  r.chatServer = V4("203.0.113.5", 31600);
  r.walletAddress = "W1";
  acceptJoin(r);
  EXPECT_EQ(peer->chatServerEndpoint(), V4("203.0.113.5", 31600));
  EXPECT_EQ(peer->walletAddress(), "W1");
  auto stillHere = [&](const Endpoint& chat, bool hasChatServer = true) {
    StillHereResponse m;
    m.peerToken = ExpectedToken();
    m.stillHereIntervalMin = m.stillHereIntervalMax = 9'000'000;
    m.hasChatServer = hasChatServer;
    m.chatServer = chat;
    return m;
  };
  auto chatAnswer = [&](const Endpoint& chat) {
    ChatServerResponse m;
    m.peerToken = ExpectedToken();
    m.hasChatServer = true;
    m.chatServer = chat;
    return m;
  };
  receive(tracker, stillHere(V4("203.0.113.5", 31600)));
  receive(tracker, stillHere(V4("203.0.113.9", 1)));
  receive(tracker, chatAnswer(V4("203.0.113.9", 1)));
  receive(tracker, chatAnswer(V4("203.0.113.9", 31601)));
  receive(tracker, stillHere(V4("0.0.0.0", 0), false));
  // Forged: another port of the tracker's address, another token.
  receive(V4("10.0.0.1", 9001), stillHere(V4("192.0.2.66", 6666)));
  receive(V4("10.0.0.1", 9001), chatAnswer(V4("192.0.2.66", 6666)));
  auto wrongToken = chatAnswer(V4("192.0.2.67", 6667));
  wrongToken.peerToken[0] ^= 0xFF;
  receive(tracker, wrongToken);
  scheduler->runDue();
  EXPECT_EQ(peer->chatServerEndpoint(), V4("203.0.113.9", 31601));
  EXPECT_EQ(delegate->chatServers(),
            (std::vector<Endpoint>{V4("203.0.113.5", 31600), V4("203.0.113.9", 1),
                                   V4("203.0.113.9", 31601)}));
  // Knowing one, it asks for none.
  sender->clear();
  advance(20'000'000);
  EXPECT_TRUE(sender->ofType(kChatServer).empty());
}

TEST_F(PeerTrackerTest, FoadMakesAViewerLeaveWithPeerAbortAndStopTwoSecondsLater) {
  startViewer();
  acceptJoin();
  sender->clear();
  FOAD foad;
  foad.peerToken = ExpectedToken();
  receive(tracker, foad);
  scheduler->runDue();
  EXPECT_TRUE(peer->hasLeft());
  EXPECT_TRUE(peer->peerAbort());
  EXPECT_EQ(delegate->count("swarmAborted"), 1u);
  auto leaves = sender->ofType(kLeaveSwarm);
  ASSERT_EQ(leaves.size(), 1u);
  auto dict = DecodeAs<LeaveSwarm>(leaves[0]).miscDictionary;
  EXPECT_EQ(Entry<int64_t>(dict, "pabrt"), 1);
  EXPECT_EQ(Keys(dict), (std::set<std::string>{"span", "skips", "uld", "dld", "pabrt"}));
  // While left but not dead, a Cookie is answered with LeaveSwarm.
  advance(1'000'000);
  receive(tracker, cookie(0x77));
  scheduler->runDue();
  auto again = sender->ofType(kLeaveSwarm);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(DecodeAs<LeaveSwarm>(again[1]).cookie, cookie(0x77).cookie);
  EXPECT_EQ(Entry<int64_t>(DecodeAs<LeaveSwarm>(again[1]).miscDictionary, "pabrt"), 1);
  advance(999'999);
  EXPECT_FALSE(peer->isDead());
  advance(1);
  EXPECT_TRUE(peer->isDead());
  sender->clear();
  receive(tracker, cookie(0x78));
  advance(10'000'000);
  EXPECT_TRUE(sender->sent().empty());
}

TEST_F(PeerTrackerTest, SourceIgnoresFoad) {
  startSource();
  acceptJoin();
  FOAD foad;
  foad.peerToken = ExpectedToken();
  receive(tracker, foad);
  scheduler->runDue();
  EXPECT_FALSE(peer->hasLeft());
  EXPECT_EQ(delegate->count("swarmAborted"), 0u);
}

TEST_F(PeerTrackerTest, StopLeavesAndDropsLaterDatagrams) {
  startViewer();
  acceptJoin();
  sender->clear();
  peer->stop();
  auto leaves = sender->ofType(kLeaveSwarm);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(Entry<int64_t>(DecodeAs<LeaveSwarm>(leaves[0]).miscDictionary, "pabrt"), 0);
  EXPECT_TRUE(peer->isDead());
  EXPECT_EQ(peer->now(), 0);
  sender->clear();
  receive(tracker, cookie(0x01));
  receive(tracker, misc(2, 5));
  advance(5'000'000);
  EXPECT_TRUE(sender->sent().empty());
  EXPECT_EQ(peer->liveViewersCount(), 0u);
}

TEST_F(PeerTrackerTest, DelegateCallPostedBeforeStopDoesNothing) {
  startViewer();
  auto r = joinResponse();
  r.hasChatServer = true;
  r.chatServer = V4("203.0.113.5", 31600);
  receive(tracker, r);  // posts chatServerReceived
  peer->stop();
  scheduler->runDue();
  EXPECT_TRUE(delegate->chatServers().empty());
}

TEST_F(PeerTrackerTest, SecondPeerResetsTheSharedStatus) {
  SetSwarmStatus(kSwarmStatusStreamerOffline);
  EXPECT_EQ(peer->swarmStatus(), 8u);
  auto other = std::make_shared<Peer>(sender, scheduler, delegate, tracker, SeededRandom(1));
  EXPECT_EQ(peer->swarmStatus(), 0u);
  other->stop();
}

TEST_F(PeerTrackerTest, WalletAddressKeepsThirtyFourCharacters) {
  peer->setWalletAddress(std::string(40, 'x'));
  EXPECT_EQ(peer->walletAddress(), std::string(34, 'x'));
  peer->setWalletAddress("0123456789");
  EXPECT_EQ(peer->walletAddress(), "0123456789");
}

// A signed session record of `key` whose tag is `tag`.
std::string SessionRecord(const crypto::SecretKey& key, const SessionTag& tag) {
  std::string chunk;
  std::string data = "hello";
  crypto::signBatch(
      key, tag, 30, 1,
      [&](uint32_t) {
        return crypto::ConstBytes{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
      },
      [&](uint32_t, std::string&& c) { chunk = std::move(c); });
  auto record =
      crypto::makeSessionRecord(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  return record.value_or("");
}

TEST_F(PeerTrackerTest, GetHipOfANewerOwnSessionMakesTheSourceLeave) {
  // The source's tag holds the wall-clock second it started in. Tags made
  // from two seconds before the start and two seconds after it are older
  // and newer than that, however long starting took (and with every carry
  // between the tag's bytes done by the tag's own arithmetic).
  constexpr int64_t kTwoSeconds = 20'000'000;  // in 100 ns ticks
  const SessionTag older = Peer::makeSessionTag(basis::log::NowTicks() - kTwoSeconds, 0);
  startSource();
  acceptJoin();
  const SessionTag newer = Peer::makeSessionTag(basis::log::NowTicks() + kTwoSeconds, 0);
  GetHip hip;
  std::string record = SessionRecord(key, older);
  ASSERT_FALSE(record.empty());
  hip.record = ByteView{reinterpret_cast<const uint8_t*>(record.data()), record.size()};
  receive(V4("198.51.100.9", 1000), hip);
  EXPECT_FALSE(peer->hasLeft());
  record = SessionRecord(key, newer);
  hip.record = ByteView{reinterpret_cast<const uint8_t*>(record.data()), record.size()};
  receive(V4("198.51.100.9", 1000), hip);
  scheduler->runDue();
  EXPECT_TRUE(peer->hasLeft());
  EXPECT_TRUE(peer->peerAbort());
  EXPECT_EQ(delegate->count("swarmAborted"), 1u);
}

TEST_F(PeerTrackerTest, GetHipSignedByAnotherKeyIsIgnored) {
  startSource();
  acceptJoin();
  SessionTag newer{0xFF, 0, 0, 0, 0, 0};
  std::string record = SessionRecord(crypto::SecretKey(crypto::Seed{9}), newer);
  GetHip hip;
  hip.record = ByteView{reinterpret_cast<const uint8_t*>(record.data()), record.size()};
  receive(V4("198.51.100.9", 1000), hip);
  EXPECT_FALSE(peer->hasLeft());
}

// A viewer whose player goes on from one broadcast to the next takes the new
// broadcast's wallet as the tracker announces it, none included, and asks
// for it as soon as it sees the new session. Within a broadcast (the first
// one it sees too) only a named address is taken, and answers that are not
// the tracker's, or carry no wallet field, never blank it.
TEST_F(PeerTrackerTest, ViewerOfANewBroadcastDropsAWalletItsSourceNoLongerAnnounces) {
  startViewer();
  auto r = joinResponse();
  r.walletAddress = "W1";
  acceptJoin(r);
  auto session = [&](int64_t ticksFromNow) {
    GetHip hip;
    std::string record =
        SessionRecord(key, Peer::makeSessionTag(basis::log::NowTicks() + ticksFromNow, 0));
    ASSERT_FALSE(record.empty());
    hip.record = ByteView{reinterpret_cast<const uint8_t*>(record.data()), record.size()};
    receive(V4("198.51.100.9", 1000), hip);
  };
  auto walletRequests = [&] {
    int n = 0;
    for (auto& d : sender->ofType(kMessageTypeMisc)) n += DecodeAs<Misc>(d).command == 24;
    return n;
  };
  constexpr int64_t kSecond = 10'000'000;  // in 100 ns ticks
  // The broadcast the viewer joined.
  session(0);
  receive(tracker, misc(24, 1'000'000));
  EXPECT_EQ(peer->walletAddress(), "W1");

  // The next broadcast.
  sender->clear();
  session(2 * kSecond);
  EXPECT_EQ(walletRequests(), 1);
  receive(tracker, misc(2, 7));  // carries no wallet field
  receive(V4("10.0.0.1", 9001), misc(24, 1'000'000));
  auto otherToken = misc(24, 1'000'000);
  otherToken.peerToken[3] ^= 0xFF;
  receive(tracker, otherToken);
  EXPECT_EQ(peer->walletAddress(), "W1");
  receive(tracker, misc(24, 1'000'000));
  EXPECT_EQ(peer->walletAddress(), "");
  // Given while live: taken, and kept through answers without it.
  receive(tracker, misc(24, 1'000'000, "W2"));
  receive(tracker, misc(24, 1'000'000));
  EXPECT_EQ(peer->walletAddress(), "W2");

  // A broadcast whose source announces an address at once: the first
  // answer names it.
  session(4 * kSecond);
  receive(tracker, misc(24, 1'000'000, "W3"));
  receive(tracker, misc(24, 1'000'000));
  EXPECT_EQ(peer->walletAddress(), "W3");
  // An older session's record changes nothing.
  sender->clear();
  session(3 * kSecond);
  EXPECT_EQ(walletRequests(), 0);
  receive(tracker, misc(24, 1'000'000));
  EXPECT_EQ(peer->walletAddress(), "W3");
}

TEST_F(PeerTrackerTest, SendIsDroppedUntilTheSourceHasJoined) {
  startSource();
  std::vector<uint8_t> message(100, 0x5A);
  uint64_t before = peer->estimatedMemoryUsage();
  peer->send(message.data(), message.size());
  EXPECT_EQ(peer->estimatedMemoryUsage(), before);
  acceptJoin();
  before = peer->estimatedMemoryUsage();
  peer->send(message.data(), message.size());
  EXPECT_EQ(peer->estimatedMemoryUsage(), before + 103);  // the message and its 3-byte length
  advance(250'000);  // the first flush cuts it into a chunk for the pacer
  EXPECT_GT(peer->pacerRate(), 0.0);
}

TEST_F(PeerTrackerTest, SendRefusesAMessageLongerThanItsLengthFieldCanSay) {
  varno::test::ScopedRecordingLogger log;
  startSource();
  acceptJoin();
  uint64_t before = peer->estimatedMemoryUsage();
  std::vector<uint8_t> message(kMaxStreamMessageSize + 1, 0x01);
  peer->send(message.data(), message.size());
  EXPECT_EQ(peer->estimatedMemoryUsage(), before);
  EXPECT_TRUE(log->contains("refusing a stream message of 16777216 bytes", basis::log::kWarning));
}

TEST_F(PeerTrackerTest, ViewerSendsNothingIntoTheStream) {
  startViewer();
  acceptJoin();
  uint64_t before = peer->estimatedMemoryUsage();
  std::vector<uint8_t> message(100, 0x5A);
  peer->send(message.data(), message.size());
  EXPECT_EQ(peer->estimatedMemoryUsage(), before);
}

TEST_F(PeerTrackerTest, LocalAnnouncementStartsOnJoiningAndRepeatsEveryTenSeconds) {
  const Endpoint group = V4("239.255.123.100", 61616);
  peer->setLocalEndpoint(group);
  startViewer();
  EXPECT_TRUE(sender->ofType(kLocalAnnouncement).empty());
  acceptJoin();
  auto announcements = sender->ofType(kLocalAnnouncement);
  ASSERT_EQ(announcements.size(), 1u);
  EXPECT_EQ(announcements[0].to, group);
  auto a = DecodeAs<LocalAnnouncement>(announcements[0]);
  EXPECT_EQ(a.peerId, V4("198.51.100.7", 4000));
  crypto::BatchVerifier verifier(key.publicKeyData());
  EXPECT_EQ(a.swarmId, verifier.swarmId());
  advance(25'000'000);
  announcements = sender->ofType(kLocalAnnouncement);
  ASSERT_EQ(announcements.size(), 3u);
  EXPECT_EQ(announcements[2].time - announcements[1].time, 10'000'000);
}

TEST_F(PeerTrackerTest, NoLocalAnnouncementWithoutALocalEndpoint) {
  startViewer();
  acceptJoin();
  advance(25'000'000);
  EXPECT_TRUE(sender->ofType(kLocalAnnouncement).empty());
}

}  // namespace
}  // namespace p2p::peer_test
