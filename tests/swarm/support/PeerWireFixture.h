#pragma once
// A fixture for tests of a Peer's traffic with other peers: one Peer on a
// manual clock with a recording sender, joined (or not) through a scripted
// tracker answer, and helpers that make valid handshake proofs and signed
// chunks of the stream it follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/Packetizer.h"
#include "p2p/Peer.h"
#include "p2p/SwarmHealth.h"
#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Keys.h"
#include "swarm/support/PeerTestSupport.h"

namespace p2p::peer_test {

inline Endpoint V4(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address_v4(address), port);
}
inline Endpoint V6(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address_v6(address), port);
}

inline Bytes16 First16(const std::array<uint8_t, 32>& full) {
  Bytes16 out{};
  std::copy(full.begin(), full.begin() + 16, out.begin());
  return out;
}

class PeerWireTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 5'000'000'000;
  static constexpr uint32_t kSeed = 11;

  void SetUp() override { ResetSwarmHealthForTesting(); }
  void TearDown() override {
    peer->stop();
    scheduler->runDue();
  }

  // The token the seeded random source gives (32 cookie-key draws, then 16).
  Bytes16 ExpectedToken() const {
    std::mt19937 engine(seed);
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

  // Joins as a viewer of `club` (or of every club), with `peers` listed.
  void joinViewer(uint8_t club, bool allClubs = false, EndpointList peers = {}) {
    peer->initAsViewer(key.publicKeyData(), allClubs);
    join(club, std::move(peers));
  }
  void joinSource() {
    peer->initAsSource(key, V4("0.0.0.0", 5000));
    join(0, {});
  }
  void join(uint8_t club, EndpointList peers) {
    JoinSwarmResponse r;
    r.peerToken = ExpectedToken();
    r.peerId = self;
    r.stillHereIntervalMin = 8'000'000;
    r.stillHereIntervalMax = 12'000'000;
    r.club = club;
    r.peers = std::move(peers);
    receive(tracker, r);
    scheduler->runDue();
  }

  // The tracker lists `peers` again: the Peer asks each for its peer lists
  // (RequestAllPeers), and the searches running now act on their answers.
  void trackerLists(EndpointList peers) { join(uint8_t(std::max(peer->clubOf(), 0)), peers); }

  // A Pong from `from` in answer to a Ping of the Peer's running search of
  // `pong.club`: the tracker lists `from`, whose list (naming itself)
  // reaches the Peer first, so that it pings `from` (a Pong that answers no
  // Ping is not a candidate).
  void receivePong(const Endpoint& from, const Pong& pong) {
    trackerLists({from});
    RequestPeersResponse list;
    list.club = pong.club;
    list.peers = {Endpoint(boost::asio::ip::address_v4::any(), 0)};
    receive(from, list);
    receive(from, pong);
  }

  // An uploader at `uploader` offers the Peer `club` with the proof of its
  // cookie: the Peer downloads from it, a connection.
  void connectUploader(const Endpoint& uploader, uint8_t club) {
    RequestReceiving offer;
    offer.club = club;
    offer.peerId = uploader;
    offer.challengeResponse = proofFor(uploader);
    receive(uploader, offer);
  }

  void advance(int64_t us) { scheduler->advance(std::chrono::microseconds(us)); }
  int64_t now() const { return scheduler->now().count(); }

  // The proof a peer at `from` sends after a Pong of our Peer gave it a cookie.
  Bytes16 proofFor(const Endpoint& from) const {
    return First16(peer->proofOf(First16(peer->cookieFor(from))));
  }
  // The proof of a 16-byte challenge, as any peer computes it.
  Bytes16 proofOfValue(const Bytes16& value) const { return First16(peer->proofOf(value)); }

  Bytes16 swarmPrefix16() const {
    crypto::BatchVerifier v(key.publicKeyData());
    Bytes16 out{};
    std::copy(v.swarmId().begin(), v.swarmId().begin() + 16, out.begin());
    return out;
  }
  SwarmIdPrefix swarmPrefix4() const {
    crypto::BatchVerifier v(key.publicKeyData());
    SwarmIdPrefix out{};
    std::copy(v.swarmId().begin(), v.swarmId().begin() + 4, out.begin());
    return out;
  }
  Bytes32 swarmId() const {
    crypto::BatchVerifier v(key.publicKeyData());
    Bytes32 out{};
    std::copy(v.swarmId().begin(), v.swarmId().end(), out.begin());
    return out;
  }

  // A Receiving from a downloader at `from` for the club of `base`.
  Receiving receiving(const Endpoint& from, uint32_t id, uint32_t base, bool inClub) const {
    Receiving m;
    m.inClub = inClub;
    m.connectionId = id;
    m.peerId = from;
    m.challengeResponse = proofFor(from);
    m.swarmIdPrefix = swarmPrefix16();
    m.receivedSet.base = base;
    return m;
  }

  template <typename Message>
  std::vector<Message> sentAs(uint8_t type) const {
    std::vector<Message> out;
    for (const auto& d : sender->ofType(type)) out.push_back(DecodeAs<Message>(d));
    return out;
  }
  std::vector<SentDatagram> sentTo(const Endpoint& to, uint8_t type) const {
    std::vector<SentDatagram> out;
    for (const auto& d : sender->ofType(type))
      if (d.to == to) out.push_back(d);
    return out;
  }

  // Signed chunks of the stream of `key`: each flush frames the messages
  // given since the last one.
  std::vector<std::string> produceChunks(const std::vector<std::string>& messages) {
    for (const auto& m : messages)
      packetizer.send(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    streamTime += Packetizer::kFlushInterval;
    auto chunks = packetizer.flush(nextSequence, streamTime);
    nextSequence += uint32_t(chunks.size());
    return chunks;
  }
  // A Payload carrying `chunk` on connection `id` with counter `counter`.
  void receivePayload(const Endpoint& from, uint32_t id, uint32_t counter, const std::string& chunk,
                      uint32_t sendTime) {
    Payload p;
    p.sendTime = sendTime;
    p.connectionId = id;
    p.sequenceNumber = counter;
    p.chunk = ByteView{reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()};
    receive(from, p);
  }

  const Endpoint tracker = V4("10.0.0.1", 9000);
  // A member that hands out lists.
  const Endpoint listResponder = V4("203.0.113.250", 7250);
  const Endpoint self = V4("198.51.100.7", 4000);
  std::shared_ptr<ManualScheduler> scheduler =
      std::make_shared<ManualScheduler>(std::chrono::microseconds(kStart));
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>(scheduler);
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  uint32_t seed = kSeed;
  std::shared_ptr<Peer> peer =
      std::make_shared<Peer>(sender, scheduler, delegate, tracker, SeededRandom(kSeed));
  // Replaces the Peer by a fresh one drawing from `newSeed`.
  void reseed(uint32_t newSeed) {
    peer->stop();
    scheduler->runDue();
    seed = newSeed;
    peer = std::make_shared<Peer>(sender, scheduler, delegate, tracker, SeededRandom(seed));
  }
  crypto::SecretKey key{crypto::Seed{9, 8, 7, 6}};
  SessionTag streamTag{0x30, 0, 0, 1, 0, 1};
  int64_t streamTime = 1'000'000;
  Packetizer packetizer{key, streamTag, streamTime};
  uint32_t nextSequence = Packetizer::kFirstSequence;
};

}  // namespace p2p::peer_test
