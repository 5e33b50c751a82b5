#include "varno/streamer_chat.hpp"

#include <sodium.h>

#include <boost/asio/ip/address_v4.hpp>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "basis/log/Log.h"
#include "p2p/PortForwarder.h"
#include "varno/chat_frame.hpp"
#include "varno/chat_names.hpp"
#include "varno/chat_text.hpp"

// The chat server is part of the streamer session, and its log lines say so.
#define STREAMER_CHAT_LOG(level, ...) \
  ::basis::log::LogFormatted((level), "src/streamer_session", __LINE__, __VA_ARGS__)

using basis::log::kDebug;
using basis::log::kError;
using basis::log::kWarning;

size_t fnv1a_hash::operator()(const std::string& text) const {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return size_t(hash);
}

static basis::net::TCPAcceptorOptions streamer_chat_acceptor_options() {
  basis::net::TCPAcceptorOptions options;
  options.maxConnections = streamer_chat::kMaxChatConnections + streamer_chat::kChatEvictionSlack;
  return options;
}

// The texts of a viewer's line made valid UTF-8, and its name and app id
// without what shows nothing (bidirectional controls among it) and with one
// space for each run of blanks: they are compared, queued and relayed as
// they are then.
static void make_chat_message_names_plain(live::proto::ChatMessage& message) {
  make_chat_message_valid_utf8(message);
  if (message.has_username()) message.set_username(chat_name_shown(message.username()));
  if (message.has_app_id()) message.set_app_id(chat_name_shown(message.app_id()));
}

// The bytes a message's texts hold in the page's queue.
static size_t streamer_chat_queued_size(const live::proto::ChatMessage& message) {
  return message.username().size() + message.message().size() + message.app_id().size() + 16;
}

streamer_chat::streamer_chat(transmitter_walker transmitters, PortForwarder* forwarder,
                             bool enabled)
    : transmitters_(std::move(transmitters)),
      forwarder_(forwarder),
      enabled_(enabled),
      acceptor_(streamer_chat_acceptor_options(), this) {
  static_assert(std::tuple_size<decltype(mark_key_)>::value == crypto_generichash_KEYBYTES,
                "the key of the marks");
  if (sodium_init() < 0)
    STREAMER_CHAT_LOG(kError, "libsodium cannot start: the marks of names are not secret");
  randombytes_buf(mark_key_.data(), mark_key_.size());
  // Connections ended to make room keep counting against the acceptor's limit
  // until their threads return; under load that can take longer than a burst
  // of newcomers takes to arrive. A newcomer at the limit takes the place of
  // one of them instead of being refused; with none winding down it is
  // refused as before.
  acceptor_.setChooseConnectionToEnd(
      [](const std::vector<std::shared_ptr<ChatIngestConnection>>& oldest_first) {
        for (const auto& connection : oldest_first)
          if (connection->cancelled()) return connection;
        return std::shared_ptr<ChatIngestConnection>();
      });
}

streamer_chat::~streamer_chat() {
  std::lock_guard<std::mutex> lock(server_mutex_);
  acceptor_.stop();
  running_ = false;
}

bool streamer_chat::start_chat_server() {
  if (!enabled_.load()) return false;
  std::lock_guard<std::mutex> lock(server_mutex_);
  stop_locked();
  // All IPv4 interfaces rather than the default route's address: the port is
  // forwarded to the internet anyway, and the tracker announces the address
  // it sees the source at, which may be a loopback or LAN address.
  const boost::asio::ip::address any = boost::asio::ip::address_v4::any();
  // Bounded: a machine with 100 busy ports in a row has no chat server
  // rather than a search running through the whole port range.
  for (uint32_t port = kFirstChatPort;
       port < uint32_t(kFirstChatPort) + kChatPortCount && port <= 65535; ++port) {
    if (!acceptor_.start(any, uint16_t(port))) continue;
    running_ = true;
    port_.store(uint16_t(port));
    STREAMER_CHAT_LOG(kDebug, "Chat server started on port {}", port);
    STREAMER_CHAT_LOG(kDebug, "enable port forwarding for chat {}", port);
    if (forwarder_) forwarder_->addPort(uint16_t(port), 0, nullptr);
    return true;
  }
  port_.store(0);
  STREAMER_CHAT_LOG(kError, "no free chat port from {} to {}", kFirstChatPort,
                    kFirstChatPort + kChatPortCount - 1);
  return false;
}

void streamer_chat::stop_chat_server() {
  // A running server is stopped even when chat was switched off meanwhile.
  std::lock_guard<std::mutex> lock(server_mutex_);
  stop_locked();
}

void streamer_chat::stop_locked() {
  if (!running_) return;
  acceptor_.stop();
  running_ = false;
  STREAMER_CHAT_LOG(kDebug, "Chat server stopped");
  const uint16_t port = port_.load();
  if (port != 0 && forwarder_) forwarder_->removePort(port, nullptr);
}

bool streamer_chat::is_chat_server_running() const {
  std::lock_guard<std::mutex> lock(server_mutex_);
  return running_;
}

int64_t streamer_chat::now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void streamer_chat::report(report_counter& counter, const char* text, const std::string& detail) {
  const int64_t now = now_us();
  std::lock_guard<std::mutex> lock(report_mutex_);
  ++counter.count;
  if (counter.reported && now - counter.last_us < kReportSeconds * 1000000) return;
  STREAMER_CHAT_LOG(kWarning, "{} ({} in the last {} s; last: {})", text, counter.count,
                    kReportSeconds, detail);
  counter.count = 0;
  counter.reported = true;
  counter.last_us = now;
}

void streamer_chat::add_streamer_identity(const std::string& app_id, const std::string& username) {
  std::vector<std::string> keys = chat_name_key_digests(chat_name_keys(username));
  // A page shows the start of the app id for a line without a name.
  if (!app_id.empty())
    for (auto& key : chat_name_key_digests(chat_name_keys(chat_app_id_shown(app_id))))
      keys.push_back(std::move(key));
  std::lock_guard<std::mutex> lock(peers_mutex_);
  if (!app_id.empty()) streamer_app_ids_.insert(app_id);
  for (auto& key : keys) streamer_names_.insert(std::move(key));
}

void streamer_chat::set_stream_bitrate(uint64_t bits_per_second) {
  const double share = double(bits_per_second / 8 / kChatRelayShareDivisor);
  std::lock_guard<std::mutex> lock(relay_mutex_);
  relay_share_.set_rate(std::max(kChatRelayFloorBytesPerSecond, share), now_us());
}

const char* streamer_chat::claim_identity_locked(uint64_t id, const std::string& sender,
                                                 const std::string& app_id,
                                                 const std::vector<std::string>& name,
                                                 bool foreign_mark, bool* name_held) {
  *name_held = false;
  if (!app_id.empty() && streamer_app_ids_.count(app_id)) return "the streamer's app id";
  for (const auto& key : name)
    if (streamer_names_.count(key)) return "the streamer's name";
  const auto peer_it = peers_.find(id);
  if (peer_it == peers_.end()) return nullptr;  // no connection to hold anything
  peer_state& peer = peer_it->second;
  const int64_t now = now_us();
  if (!peer.spoke) {
    peer.spoke = true;
    peer.app_id = app_id;
    peer.sender = sender;
    // A sender without an app id is this connection alone: nothing of it
    // can come back.
    senders_.join(sender, peer.address, !app_id.empty(), now);
  } else if (peer.app_id != app_id) {
    return "another app id than its first";
  }
  if (foreign_mark || senders_.held_by_another(name, sender, now)) {
    *name_held = true;
    return nullptr;
  }
  senders_.hold(sender, name);
  return nullptr;
}

// What claim_identity answers for a connection ended meanwhile (to make
// room): its line goes with it.
static const char kStreamerChatEnded[] = "a connection that has ended";

std::string streamer_chat::sender_of(const std::string& address, const std::string& app_id,
                                     uint64_t id) {
  return address + '\n' + (app_id.empty() ? "#" + std::to_string(id) : app_id);
}

// The mark of a sender: `digits` hex digits of a keyed hash of its app id
// and address (of its connection's number when it gave no app id), the same
// for every line of one sender while the server runs. The key is this
// server's own, so no one can work out a viewer's marks before they are
// shown and take them first.
std::string streamer_chat::mark_of(const std::string& sender, size_t digits) const {
  unsigned char hash[kNameMarkBytes];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(sender.data()),
                     sender.size(), mark_key_.data(), mark_key_.size());
  char hex[2 * kNameMarkBytes + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return std::string(hex, std::min(digits, 2 * kNameMarkBytes));
}

const char* streamer_chat::claim_identity(uint64_t id, const std::string& address,
                                          live::proto::ChatMessage& message) {
  const std::string& app_id = message.app_id();
  const std::vector<std::string> name_keys = chat_name_keys(message.username());
  // A name with nothing visible shows as the start of the app id.
  if (name_keys.empty() && !message.username().empty()) message.set_username("");
  const std::string sender = id == 0 ? std::string() : sender_of(address, app_id, id);
  // A name written as a marked one with a mark that is not its sender's
  // own reads as another's marked name.
  bool foreign_mark = false;
  if (id != 0)
    for (const auto& key : name_keys) {
      const std::string mark = chat_name_key_mark(key);
      if (std::find(std::begin(kNameMarkDigits), std::end(kNameMarkDigits), mark.size()) !=
              std::end(kNameMarkDigits) &&
          mark != mark_of(sender, mark.size()))
        foreign_mark = true;
    }
  std::vector<std::string> name = chat_name_key_digests(
      name_keys.empty() ? chat_name_keys(chat_app_id_shown(app_id)) : name_keys);
  std::string marked;
  for (size_t attempt = 0;; ++attempt) {
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(peers_mutex_);
      if (id != 0 && peers_.find(id) == peers_.end()) return kStreamerChatEnded;
      const char* refusal = claim_identity_locked(id, sender, app_id, name, foreign_mark, &held);
      if (refusal) return refusal;
    }
    if (!held) break;
    if (attempt == std::size(kNameMarkDigits)) return "the name of another sender";
    // The name as a page shows it, with the sender's mark; the keys are
    // made outside the lock (they cost a little Unicode work). It reads as
    // marked with the sender's own mark.
    const std::string shown = name_keys.empty() ? chat_app_id_shown(app_id) : message.username();
    marked = shown + " (" + mark_of(sender, kNameMarkDigits[attempt]) + ")";
    name = chat_name_key_digests(chat_name_keys(marked));
    foreign_mark = false;
  }
  if (!marked.empty()) {
    marked_.fetch_add(1);
    STREAMER_CHAT_LOG(kDebug, "chat line under a name another sender holds goes out as {}",
                      marked);
    message.set_username(marked);
  }
  return nullptr;
}

bool streamer_chat::name_too_long(const live::proto::ChatMessage& message) {
  return message.username().size() > kMaxNameBytes || message.app_id().size() > kMaxAppIdBytes;
}

void streamer_chat::release_identities_locked(peer_state& peer) {
  if (peer.spoke) senders_.leave(peer.sender, now_us());
  peer.spoke = false;
}

uint64_t streamer_chat::chat_connection_opened(
    const std::shared_ptr<ChatIngestConnection>& connection,
    const boost::asio::ip::address& peer) {
  const std::string address = peer.to_string();
  std::vector<std::shared_ptr<ChatIngestConnection>> ended;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    id = ++last_peer_id_;
    for (const uint64_t victim : slots_.admit(id, address, now_us())) {
      const auto it = peers_.find(victim);
      if (it == peers_.end()) continue;
      if (auto alive = it->second.connection.lock()) ended.push_back(std::move(alive));
      release_identities_locked(it->second);
      peers_.erase(it);
    }
    peer_state& state = peers_[id];
    state.connection = connection;
    state.address = address;
  }
  // Ended outside the lock: the connection's thread reports its close, which
  // finds its entry gone.
  for (const auto& victim : ended) {
    evicted_.fetch_add(1);
    victim->cancel();
    report(evicted_report_, "chat connection idle the longest ended to make room",
           "for a connection from " + address);
  }
  return id;
}

void streamer_chat::chat_connection_closed(uint64_t id) {
  std::lock_guard<std::mutex> lock(peers_mutex_);
  slots_.remove(id);
  const auto it = peers_.find(id);
  if (it == peers_.end()) return;
  release_identities_locked(it->second);
  peers_.erase(it);
}

bool streamer_chat::chat_line_received(uint64_t id, live::proto::ChatMessage& message) {
  // The frame's length: what the line cost the connection.
  const size_t bytes = message.ByteSizeLong() + kChatFrameOverheadBytes;
  std::string address;
  chat_connection_budget::verdict verdict = chat_connection_budget::verdict::pass;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    const auto it = peers_.find(id);
    // Ended to make room meanwhile: the line goes with its connection.
    if (it == peers_.end()) return false;
    address = it->second.address;
    const int64_t now = now_us();
    verdict = it->second.budget.admit(bytes, now);
    if (verdict == chat_connection_budget::verdict::pass) slots_.touch(id, now);
  }
  switch (verdict) {
    case chat_connection_budget::verdict::pass:
      break;
    case chat_connection_budget::verdict::drop:
      over_budget_.fetch_add(1);
      report(over_budget_report_, "chat lines over their connection's budget dropped", address);
      return true;
    case chat_connection_budget::verdict::close:
      over_budget_.fetch_add(1);
      report(closed_report_, "chat connection ended for sending far over its budget", address);
      return false;
  }
  // Only lines within their connection's budget cost the name's keys, and
  // only names of a bounded length are looked at.
  if (name_too_long(message)) {
    long_names_.fetch_add(1);
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(peers_mutex_);
      const auto it = peers_.find(id);
      if (it == peers_.end()) return false;
      first = !it->second.long_name_reported;
      it->second.long_name_reported = true;
    }
    if (first)
      STREAMER_CHAT_LOG(kWarning,
                        "chat lines with a name over {} bytes or an app id over {} bytes dropped "
                        "(connection from {})",
                        kMaxNameBytes, kMaxAppIdBytes, address);
    return true;
  }
  make_chat_message_names_plain(message);
  const char* refusal = claim_identity(id, address, message);
  if (refusal == kStreamerChatEnded) return false;
  if (refusal) {
    refused_.fetch_add(1);
    report(refused_report_, "chat line refused: it claims another's identity",
           std::string(refusal) + " from " + address);
    return true;
  }
  deliver(message, address);
  return true;
}

void streamer_chat::receiveChatMessage(const live::proto::ChatMessage& received) {
  if (name_too_long(received)) {
    long_names_.fetch_add(1);
    report(long_name_report_, "chat line dropped: its name or app id is over its limit",
           "no connection");
    return;
  }
  live::proto::ChatMessage message(received);
  make_chat_message_names_plain(message);
  const char* refusal = claim_identity(0, std::string(), message);
  if (refusal) {
    refused_.fetch_add(1);
    report(refused_report_, "chat line refused: it claims another's identity", refusal);
    return;
  }
  deliver(message, std::string());
}

bool streamer_chat::share_allows(const live::proto::ChatMessage& message,
                                 const std::string& address) {
  const double cost = double(message.ByteSizeLong() + kChatRelayLineOverhead);
  std::lock_guard<std::mutex> lock(relay_mutex_);
  return relay_share_.admit(address, cost, now_us());
}

void streamer_chat::deliver(live::proto::ChatMessage& message, const std::string& address) {
  // Beyond its address's share of chat a line goes nowhere: not into the
  // stream, and not onto the streamer's page either, which would otherwise
  // list a flood that viewers never saw and lose others' lines under it.
  if (!share_allows(message, address)) {
    over_share_.fetch_add(1);
    report(over_share_report_,
           "chat lines dropped: their address has used its share of the stream's chat",
           address.empty() ? std::string("no address") : address);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(block_mutex_);
    if (blocked_.count(message.app_id()) != 0) message.set_visible(false);
  }
  const bool tip = message.has_kind() && message.kind() == 1;
  if (tip) message.set_message(kTipPrefix + message.message());
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    const size_t size = streamer_chat_queued_size(message);
    while (!queue_.empty() &&
           (queue_.size() >= kMaxQueuedMessages || queued_bytes_ + size > kMaxQueuedBytes)) {
      queued_bytes_ -= streamer_chat_queued_size(queue_.front());
      queue_.pop_front();
      const uint64_t dropped = dropped_.fetch_add(1) + 1;
      // Once and then every thousandth: a flood must not flood the log too.
      if (dropped % 1000 == 1)
        STREAMER_CHAT_LOG(kWarning, "chat queue full, {} oldest messages dropped so far", dropped);
    }
    queue_.push_back(message);
    queued_bytes_ += size;
  }
  // Tips are for the streamer alone.
  if (tip || !transmitters_) return;
  transmitters_([&message](live::ChatReceiverInterface& transmitter) {
    transmitter.receiveChatMessage(message);
  });
}

void streamer_chat::pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  size_t n = queue_.size();
  if (count > 0 && size_t(count) < n) n = size_t(count);
  for (size_t i = 0; i < n; ++i) {
    queued_bytes_ -= streamer_chat_queued_size(queue_.front());
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void streamer_chat::add_chat_server_block(const std::string& app_id) {
  std::lock_guard<std::mutex> lock(block_mutex_);
  blocked_.insert(app_id);
}

void streamer_chat::send_chat_message(const live::proto::ChatMessage& message) {
  add_streamer_identity(message.app_id(), message.username());
  if (!transmitters_) return;
  transmitters_([&message](live::ChatReceiverInterface& transmitter) {
    transmitter.receiveChatMessage(message);
  });
}
