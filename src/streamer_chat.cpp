#include "varno/streamer_chat.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <utility>

#include "basis/log/Log.h"
#include "p2p/PortForwarder.h"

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
  options.maxConnections = streamer_chat::kMaxChatConnections;
  return options;
}

streamer_chat::streamer_chat(transmitter_walker transmitters, PortForwarder* forwarder,
                             bool enabled)
    : transmitters_(std::move(transmitters)),
      forwarder_(forwarder),
      enabled_(enabled),
      acceptor_(streamer_chat_acceptor_options(), this) {}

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

void streamer_chat::receiveChatMessage(const live::proto::ChatMessage& received) {
  live::proto::ChatMessage message(received);
  {
    std::lock_guard<std::mutex> lock(block_mutex_);
    if (blocked_.count(message.app_id()) != 0) message.set_visible(false);
  }
  const bool tip = message.has_kind() && message.kind() == 1;
  if (tip) message.set_message(kTipPrefix + message.message());
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.size() >= kMaxQueuedMessages) {
      queue_.pop_front();
      const uint64_t dropped = dropped_.fetch_add(1) + 1;
      // Once and then every thousandth: a flood must not flood the log too.
      if (dropped % 1000 == 1)
        STREAMER_CHAT_LOG(kWarning, "chat queue full, {} oldest messages dropped so far", dropped);
    }
    queue_.push_back(message);
  }
  // Tips are for the streamer alone.
  if (tip) return;
  if (transmitters_) {
    transmitters_([&message](live::ChatReceiverInterface& transmitter) {
      transmitter.receiveChatMessage(message);
    });
  }
}

void streamer_chat::pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  size_t n = queue_.size();
  if (count > 0 && size_t(count) < n) n = size_t(count);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void streamer_chat::add_chat_server_block(const std::string& app_id) {
  std::lock_guard<std::mutex> lock(block_mutex_);
  blocked_.insert(app_id);
}

void streamer_chat::send_chat_message(const live::proto::ChatMessage& message) {
  if (!transmitters_) return;
  transmitters_([&message](live::ChatReceiverInterface& transmitter) {
    transmitter.receiveChatMessage(message);
  });
}
