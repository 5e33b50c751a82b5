#include "tracker/TrackerCore.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "basis/Text.h"

namespace varno::tracker {
namespace {

constexpr uint32_t kCommandViewerCount = 2;
constexpr uint32_t kCommandNotify = 4;
constexpr uint32_t kCommandBitrateOld = 8;
constexpr uint32_t kCommandBitrateWallet = 24;
constexpr uint32_t kCommandStreamerOnline = 32;
constexpr uint32_t kStreamerOffline = 8;
constexpr int64_t kRefusalWarningPeriodUs = 60'000'000;

bool AllZero(const Token& t) {
  return std::all_of(t.begin(), t.end(), [](uint8_t b) { return b == 0; });
}

const std::string* StringEntry(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// "PORT" names the source's own (observed) address; "ADDRESS+PORT" names
// another address. Returns nullopt for text that is neither.
std::optional<Endpoint> ParseChat(const std::string& text, const Endpoint& source) {
  auto plus = text.rfind('+');
  std::string portText = plus == std::string::npos ? text : text.substr(plus + 1);
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long port = std::stoul(portText);
  if (port == 0 || port > 65535) return std::nullopt;
  if (plus == std::string::npos) return Endpoint(source.address(), uint16_t(port));
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text.substr(0, plus), ec);
  if (ec) return std::nullopt;
  if (address.is_unspecified()) address = source.address();
  return Endpoint(address, uint16_t(port));
}

bool Printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

TrackerCore::TrackerCore(TrackerConfig config)
    : config_(config),
      minCode_(LogCodeForMicros(config.stillHereMinUs)),
      maxCode_(LogCodeForMicros(std::max(config.stillHereMinUs, config.stillHereMaxUs))),
      random_(config.seed ? config.seed : std::random_device{}()) {
  if (sodium_init() < 0) std::abort();
}

Token TrackerCore::randomToken() {
  Token t;
  for (auto& b : t) b = uint8_t(random_());
  return t;
}

std::vector<Datagram> TrackerCore::onDatagram(const Endpoint& from, const uint8_t* data,
                                              size_t length, int64_t nowUs) {
  // Whatever a datagram makes fail (a log sink, an allocation) costs that
  // datagram only, never the tracker.
  try {
    auto request = DecodePeerRequest(data, length);
    if (!request) return {};
    logMessage(from, *request, nowUs);
    if (request->version != kProtocolVersion || mute_) return {};
    return handle(from, *request, nowUs);
  } catch (const std::exception& e) {
    if (warn_) {
      try {
        warn_("dropped a datagram of " + std::to_string(length) + " bytes from " +
              EndpointText(from) + ": " + e.what());
      } catch (...) {
      }
    }
    return {};
  }
}

void TrackerCore::warnRefusal(int which, const std::string& text, int64_t nowUs) {
  int64_t& last = lastRefusalWarning_[which];
  if (last != INT64_MIN && nowUs - last < kRefusalWarningPeriodUs) return;
  last = nowUs;
  if (warn_) warn_(text);
}

uint8_t TrackerCore::clubFor(Swarm& swarm, const Token& token) {
  auto it = swarm.clubs.find(token);
  if (it != swarm.clubs.end()) {
    it->second.goneSince = -1;
    return it->second.club;
  }
  uint8_t club = swarm.nextClub;
  swarm.nextClub = uint8_t((swarm.nextClub + 1) % 6);
  swarm.clubs[token] = ClubEntry{club, -1};
  return club;
}

void TrackerCore::eraseMember(Swarm& swarm, std::map<Token, Member>::iterator it, int64_t nowUs) {
  // The wallet is the source's: it goes with it, and the next source
  // announces its own (or none).
  if (swarm.source && *swarm.source == it->first) {
    swarm.source.reset();
    swarm.wallet.clear();
  }
  if (auto club = swarm.clubs.find(it->first); club != swarm.clubs.end())
    club->second.goneSince = nowUs;
  swarm.members.erase(it);
  --memberCount_;
}

size_t TrackerCore::clubEntryCount() const {
  size_t n = 0;
  for (const auto& [id, swarm] : swarms_) n += swarm.clubs.size();
  return n;
}

size_t TrackerCore::viewersOf(const Swarm& swarm) const {
  size_t n = 0;
  for (const auto& [token, m] : swarm.members) n += m.isSource ? 0 : 1;
  return n;
}

std::vector<Endpoint> TrackerCore::peersFor(const Swarm& swarm, Member& self) {
  std::vector<Endpoint> peers;
  const Member* source = nullptr;
  if (swarm.source) {
    auto it = swarm.members.find(*swarm.source);
    if (it != swarm.members.end() && it->first != self.token) source = &it->second;
  }
  std::vector<const Member*> others;
  size_t listedInClub = 0;
  for (const auto& [token, m] : swarm.members) {
    if (token == self.token || &m == source) continue;
    others.push_back(&m);
    if (!m.isSource && m.club == self.club && m.sourceListed) ++listedInClub;
  }
  const bool listSource = source && (self.isSource || self.sourceListed || others.empty() ||
                                     listedInClub < config_.sourceListedPerClub);
  if (listSource) {
    peers.push_back(source->endpoint);
    self.sourceListed = true;
  }
  if (listSource && config_.sourceListedPerClub == SIZE_MAX) {
    // Everyone gets the source: the others are picked at random.
    std::shuffle(others.begin(), others.end(), random_);
    for (size_t i = 0; i < others.size() && i < config_.extraPeers; ++i)
      peers.push_back(others[i]->endpoint);
    return peers;
  }
  // Members at random, half of the list from the own club. (Listing the
  // most recent members instead offloads the source more but chains the
  // viewers: the latency grows with the swarm.)
  std::shuffle(others.begin(), others.end(), random_);
  const size_t ownWanted = (config_.extraPeers + 1) / 2;
  std::vector<const Member*> chosen;
  for (const Member* m : others)
    if (chosen.size() < ownWanted && !m->isSource && m->club == self.club) chosen.push_back(m);
  for (const Member* m : others)
    if (chosen.size() < config_.extraPeers &&
        std::find(chosen.begin(), chosen.end(), m) == chosen.end())
      chosen.push_back(m);
  for (const Member* m : chosen) peers.push_back(m->endpoint);
  return peers;
}

bool TrackerCore::applySourceDictionary(Swarm& swarm, Member& m, const PeerRequest& r) {
  const auto& d = r.dictionary;
  if (d.find("bitrate") == d.end()) return true;
  const std::string* src = StringEntry(d, "src");
  const std::string* pubk = StringEntry(d, "pubk");
  if (src || pubk) {
    if (!src || !pubk || src->size() != crypto_sign_BYTES ||
        pubk->size() != crypto_sign_PUBLICKEYBYTES || !m.issuedCookie)
      return false;
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(pubk->data()), pubk->size());
    if (std::memcmp(digest, r.swarmId.data(), sizeof digest) != 0) return false;
    if (crypto_sign_ed25519_verify_detached(reinterpret_cast<const uint8_t*>(src->data()),
                                            m.issuedCookie->data(), m.issuedCookie->size(),
                                            reinterpret_cast<const uint8_t*>(pubk->data())) != 0)
      return false;
    m.verifiedSource = true;
  }
  m.isSource = true;
  // A verified source is not displaced by an unverified claimant.
  if (swarm.source && *swarm.source != m.token) {
    auto it = swarm.members.find(*swarm.source);
    if (it != swarm.members.end() && it->second.verifiedSource && !m.verifiedSource) return true;
  }
  swarm.source = m.token;
  if (auto it = d.find("bitrate"); it != d.end()) {
    if (auto* v = std::get_if<int64_t>(&it->second)) swarm.bitrate = *v;
  }
  if (const std::string* chat = StringEntry(d, "chat"))
    swarm.chatServer = ParseChat(*chat, m.endpoint);
  // A source names its wallet in each JoinSwarm and StillHere while it has
  // one; a dictionary without it means none (an address cleared before this
  // broadcast must not come back from what the swarm held before).
  const std::string* wallet = StringEntry(d, "wallet");
  swarm.wallet = wallet != nullptr ? *wallet : std::string();
  return true;
}

std::vector<Datagram> TrackerCore::handle(const Endpoint& from, const PeerRequest& r,
                                          int64_t nowUs) {
  std::vector<Datagram> out;
  if (r.type == msg::kJoinSwarm && dropJoins_ > 0) {
    --dropJoins_;
    return out;
  }
  auto swarmIt = swarms_.find(r.swarmId);
  if (swarmIt == swarms_.end()) {
    if (r.type == msg::kLeaveSwarm) return out;
    if (swarms_.size() >= config_.maxSwarms) {
      warnRefusal(0,
                  "refusing a new swarm from " + EndpointText(from) + ": " +
                      std::to_string(swarms_.size()) + " swarms tracked (the most allowed)",
                  nowUs);
      return out;
    }
    if (memberCount_ >= config_.maxMembers) {
      warnRefusal(1,
                  "refusing a new member from " + EndpointText(from) + ": " +
                      std::to_string(memberCount_) + " members tracked (the most allowed)",
                  nowUs);
      return out;
    }
    swarmIt = swarms_.emplace(r.swarmId, Swarm{}).first;
  }
  Swarm& swarm = swarmIt->second;
  auto memberIt = swarm.members.find(r.token);
  bool isNew = memberIt == swarm.members.end();
  if (isNew && r.type != msg::kLeaveSwarm && memberCount_ >= config_.maxMembers) {
    warnRefusal(1,
                "refusing a new member from " + EndpointText(from) + ": " +
                    std::to_string(memberCount_) + " members tracked (the most allowed)",
                nowUs);
    if (swarm.members.empty()) swarms_.erase(swarmIt);
    return out;
  }
  if (!isNew && memberIt->second.issuedCookie && !AllZero(r.cookie) &&
      r.cookie != *memberIt->second.issuedCookie)
    return out;

  if (r.type == msg::kLeaveSwarm) {
    if (!isNew) eraseMember(swarm, memberIt, nowUs);
    if (swarm.members.empty() && swarm.clubs.empty()) swarms_.erase(swarmIt);
    return out;
  }

  Member candidate;
  Member& m = isNew ? candidate : memberIt->second;
  if (isNew) m.token = r.token;
  m.endpoint = from;
  m.lastSeen = nowUs;
  if (r.type == msg::kJoinSwarm || r.type == msg::kStillHere) {
    if (!applySourceDictionary(swarm, m, r)) {
      if (swarm.members.empty() && swarm.clubs.empty()) swarms_.erase(swarmIt);
      return out;
    }
  }
  if (isNew) {
    memberIt = swarm.members.emplace(r.token, m).first;
    ++memberCount_;
  }
  Member& member = memberIt->second;
  if (!member.isSource) member.club = clubFor(swarm, member.token);

  switch (r.type) {
    case msg::kJoinSwarm: {
      JoinSwarmResponse resp;
      resp.token = r.token;
      resp.peerId = from;
      resp.chatServer = swarm.chatServer;
      resp.stillHereMinCode = minCode_;
      resp.stillHereMaxCode = maxCode_;
      resp.club = member.club;
      resp.peers = peersFor(swarm, member);
      resp.wallet = swarm.wallet;
      out.push_back({from, EncodeJoinSwarmResponse(from, resp)});
      if (config_.sendCookies && !member.issuedCookie) {
        member.issuedCookie = randomToken();
        out.push_back({from, EncodeCookie(r.token, *member.issuedCookie)});
      }
      break;
    }
    case msg::kStillHere:
      out.push_back(
          {from, EncodeStillHereResponse(from, r.token, minCode_, maxCode_, swarm.chatServer)});
      break;
    case msg::kChatServer:
      out.push_back({from, EncodeChatServerResponse(from, r.token, swarm.chatServer)});
      break;
    case msg::kMisc: {
      uint32_t result = 0;
      std::string wallet;
      switch (r.command) {
        case kCommandViewerCount:
          result = uint32_t(viewersOf(swarm));
          break;
        case kCommandNotify:
          result = member.registeredAlive ? 0 : 1;
          member.registeredAlive = true;
          break;
        case kCommandBitrateOld:
        case kCommandBitrateWallet:
          result = uint32_t(std::max<int64_t>(0, swarm.bitrate));
          wallet = swarm.wallet;
          break;
        case kCommandStreamerOnline: {
          bool online = false;
          if (swarm.source) {
            auto it = swarm.members.find(*swarm.source);
            online =
                it != swarm.members.end() && nowUs - it->second.lastSeen <= config_.memberTimeoutUs;
          }
          result = online ? 0 : kStreamerOffline;
          break;
        }
        default:
          break;
      }
      out.push_back({from, EncodeMiscResponse(r.token, r.command, result, wallet)});
      break;
    }
    default:
      break;
  }
  return out;
}

void TrackerCore::expire(int64_t nowUs) {
  for (auto swarmIt = swarms_.begin(); swarmIt != swarms_.end();) {
    Swarm& swarm = swarmIt->second;
    for (auto it = swarm.members.begin(); it != swarm.members.end();) {
      auto next = std::next(it);
      if (nowUs - it->second.lastSeen > config_.memberTimeoutUs) eraseMember(swarm, it, nowUs);
      it = next;
    }
    // A token's club is kept for a member timeout after it left, so that a
    // quick re-join lands in the same club.
    for (auto it = swarm.clubs.begin(); it != swarm.clubs.end();) {
      if (it->second.goneSince >= 0 && nowUs - it->second.goneSince > config_.memberTimeoutUs)
        it = swarm.clubs.erase(it);
      else
        ++it;
    }
    if (swarm.members.empty() && swarm.clubs.empty())
      swarmIt = swarms_.erase(swarmIt);
    else
      ++swarmIt;
  }
}

std::optional<Datagram> TrackerCore::makeFoad(const Endpoint& peer) const {
  for (const auto& [id, swarm] : swarms_)
    for (const auto& [token, m] : swarm.members)
      if (m.endpoint == peer) return Datagram{peer, EncodeFoad(token)};
  return std::nullopt;
}

std::optional<Datagram> TrackerCore::makeCookie(const Endpoint& peer, std::optional<Token> cookie) {
  for (auto& [id, swarm] : swarms_)
    for (auto& [token, m] : swarm.members)
      if (m.endpoint == peer) {
        m.issuedCookie = cookie ? *cookie : randomToken();
        return Datagram{peer, EncodeCookie(token, *m.issuedCookie)};
      }
  return std::nullopt;
}

std::vector<Datagram> TrackerCore::foadAllViewers() const {
  std::vector<Datagram> out;
  for (const auto& [id, swarm] : swarms_)
    for (const auto& [token, m] : swarm.members)
      if (!m.isSource) out.push_back({m.endpoint, EncodeFoad(token)});
  return out;
}

std::vector<MemberInfo> TrackerCore::members() const {
  std::vector<MemberInfo> out;
  for (const auto& [id, swarm] : swarms_)
    for (const auto& [token, m] : swarm.members)
      out.push_back({m.endpoint, m.token, m.isSource, m.verifiedSource, m.club});
  return out;
}

size_t TrackerCore::viewerCount() const {
  size_t n = 0;
  for (const auto& [id, swarm] : swarms_) n += viewersOf(swarm);
  return n;
}

void TrackerCore::logMessage(const Endpoint& from, const PeerRequest& r, int64_t nowUs) {
  if (!log_) return;
  nlohmann::json j;
  j["time_us"] = nowUs;
  j["from"] = EndpointText(from);
  j["type"] = MessageName(r.type);
  j["version"] = r.version;
  j["token"] = basis::HexEncode(r.token.data(), r.token.size());
  j["cookie"] = basis::HexEncode(r.cookie.data(), r.cookie.size());
  j["swarm_id"] = basis::HexEncode(r.swarmId.data(), r.swarmId.size());
  if (r.type == msg::kMisc) j["command"] = r.command;
  if (r.type == msg::kJoinSwarm || r.type == msg::kLeaveSwarm || r.type == msg::kStillHere) {
    nlohmann::json d = nlohmann::json::object();
    // Keys and texts are bytes from the wire: anything but printable ASCII
    // is written as "hex:" and its hexadecimal digits, so the line is always
    // valid JSON (the JSON writer refuses text that is not UTF-8).
    auto shown = [](const std::string& text) {
      return Printable(text) ? text : "hex:" + basis::HexEncode(text);
    };
    for (const auto& [key, value] : r.dictionary) {
      const std::string name = shown(key);
      if (auto* s = std::get_if<int64_t>(&value))
        d[name] = *s;
      else if (auto* u = std::get_if<uint64_t>(&value))
        d[name] = *u;
      else
        d[name] = shown(std::get<std::string>(value));
    }
    j["dictionary"] = d;
  }
  log_(j.dump());
}

}  // namespace varno::tracker
