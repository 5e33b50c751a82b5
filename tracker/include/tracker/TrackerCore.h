#pragma once
// The tracker's logic without any I/O: a datagram and "now" in, the replies
// out. The varno-tracker tool puts it on a UDP socket; tests and simulations
// run it in-process.
//
// Per swarm (keyed by swarm id) it keeps the members by their 16-byte token:
// the source (a member whose dictionary carries "bitrate") and the viewers.
// A viewer's club is handed out round robin and stays with its token. A
// member that sends nothing for `memberTimeoutUs` is forgotten, and a swarm
// left without members is forgotten with everything kept for it (the clubs of
// its tokens). Every swarm id or token in a datagram, spoofed or not, would
// otherwise add state: the numbers of swarms and of members are capped, and a
// request that would go beyond a cap is refused (no reply), with a warning at
// most once a minute per cap.
//
// Cookies: with `sendCookies` every new member is sent a random Cookie right
// after its first JoinSwarmResponse. A message carrying a non-zero cookie
// other than the one issued is ignored. A source that sends "src" and "pubk"
// is checked: the public key must hash to the swarm id and "src" must be its
// Ed25519 signature of the issued cookie; a failed check ignores the message.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tracker/TrackerWire.h"

namespace varno::tracker {

struct Datagram {
  Endpoint destination;
  Bytes bytes;
};

struct TrackerConfig {
  // StillHere interval range handed to peers, in microseconds (log-coded on
  // the wire, so the peer sees the nearest code at or above each value).
  int64_t stillHereMinUs = 8'000'000;
  int64_t stillHereMaxUs = 12'000'000;
  // Other members listed in a JoinSwarmResponse besides the source. A long
  // list lets a joining viewer find members of every club at once, so that
  // fewer of its downloads fall back on the source (in the simulated swarm,
  // 4 against 16: offload 79% against 87% at 50 viewers, 89% against 92% at
  // 200; latency and start-up no worse).
  size_t extraPeers = 16;
  // The source is listed to at most this many viewers of each club (those
  // that joined first and are still members, and again when one of them
  // re-joins), and to any viewer that has no other member to be given.
  // Every other viewer gets members picked at random instead, half of them
  // from its own club: so the viewers feed each other and the source's
  // uploads go to a few viewers per club. SIZE_MAX lists the source to
  // everyone.
  size_t sourceListedPerClub = 1;
  int64_t memberTimeoutUs = 35'000'000;
  bool sendCookies = true;
  uint64_t seed = 0;  // 0: seeded from std::random_device
  size_t maxSwarms = 10'000;
  size_t maxMembers = 100'000;  // across all swarms
};

struct MemberInfo {
  Endpoint endpoint;
  Token token{};
  bool isSource = false;
  bool verifiedSource = false;
  uint8_t club = 0;
};

class TrackerCore {
 public:
  explicit TrackerCore(TrackerConfig config = {});

  // Handles one datagram received from `from` at `nowUs`; returns the replies.
  // Never throws: a datagram whose handling fails is dropped with a warning.
  std::vector<Datagram> onDatagram(const Endpoint& from, const uint8_t* data, size_t length,
                                   int64_t nowUs);
  // Forgets members silent for longer than the timeout, swarms without
  // members, and the clubs of tokens gone for longer than the timeout.
  void expire(int64_t nowUs);

  // Called with one JSON text (no newline) per decoded message received.
  void setMessageLog(std::function<void(const std::string&)> sink) { log_ = std::move(sink); }
  // Called with one line of text per warning (refusals at a cap, dropped
  // datagrams).
  void setWarningLog(std::function<void(const std::string&)> sink) { warn_ = std::move(sink); }

  // Test hooks.
  void dropJoins(unsigned count) { dropJoins_ = count; }
  void setMute(bool mute) { mute_ = mute; }
  // FOAD for the member at `peer` (any swarm); nullopt when unknown.
  std::optional<Datagram> makeFoad(const Endpoint& peer) const;
  // A Cookie for the member at `peer`; a random cookie when none is given.
  // The member's expected cookie becomes this one.
  std::optional<Datagram> makeCookie(const Endpoint& peer, std::optional<Token> cookie = {});
  // FOAD for every viewer of every swarm.
  std::vector<Datagram> foadAllViewers() const;

  std::vector<MemberInfo> members() const;
  size_t viewerCount() const;
  size_t swarmCount() const { return swarms_.size(); }
  size_t memberCount() const { return memberCount_; }
  // Club assignments kept across all swarms (members and recently gone tokens).
  size_t clubEntryCount() const;

 private:
  struct Member {
    Endpoint endpoint;
    Token token{};
    bool isSource = false;
    bool verifiedSource = false;
    uint8_t club = 0;
    int64_t lastSeen = 0;
    std::optional<Token> issuedCookie;
    bool registeredAlive = false;
    bool sourceListed = false;  // was given the source in a peer list
  };
  struct ClubEntry {
    uint8_t club = 0;
    int64_t goneSince = -1;  // when its token stopped being a member; -1 while it is one
  };
  struct Swarm {
    std::map<Token, Member> members;
    std::map<Token, ClubEntry> clubs;  // stable per token, also for a while after a leave
    uint8_t nextClub = 0;
    std::optional<Token> source;
    std::optional<Endpoint> chatServer;
    std::string wallet;  // the current source's, as its last dictionary named it
    int64_t bitrate = 0;
  };

  std::vector<Datagram> handle(const Endpoint& from, const PeerRequest& r, int64_t nowUs);
  void eraseMember(Swarm& swarm, std::map<Token, Member>::iterator it, int64_t nowUs);
  // Warns about a refusal at cap `which` (0 swarms, 1 members), at most once a minute.
  void warnRefusal(int which, const std::string& text, int64_t nowUs);
  bool applySourceDictionary(Swarm& swarm, Member& m, const PeerRequest& r);
  uint8_t clubFor(Swarm& swarm, const Token& token);
  size_t viewersOf(const Swarm& swarm) const;
  std::vector<Endpoint> peersFor(const Swarm& swarm, Member& self);
  Token randomToken();
  void logMessage(const Endpoint& from, const PeerRequest& r, int64_t nowUs);

  TrackerConfig config_;
  uint16_t minCode_;
  uint16_t maxCode_;
  std::map<SwarmId, Swarm> swarms_;
  std::mt19937_64 random_;
  std::function<void(const std::string&)> log_;
  std::function<void(const std::string&)> warn_;
  size_t memberCount_ = 0;
  int64_t lastRefusalWarning_[2] = {INT64_MIN, INT64_MIN};
  unsigned dropJoins_ = 0;
  bool mute_ = false;
};

}  // namespace varno::tracker
