#pragma once
// The streamer's side of chat, owned by the streamer session: the chat server
// that viewers' chat clients connect to, the block list, the queue of
// messages for the page, and the relay of chat into every transmitter's
// stream (as stream message type 7).
//
// Messages from viewers arrive through `receiveChatMessage` on the chat
// connections' threads. A blocked sender's message is marked not visible; a
// tip (kind 1) becomes a readable notice. Every message is queued for the
// page; every message that is not a tip is also handed to every transmitter.
// The streamer's own messages (`send_chat_message`) go to the transmitters
// only.
//
// The transmitters are reached through a walker that the owner provides: it
// calls the visitor once for each current transmitter, guarding its own set
// as it needs. It is called on the chat threads and on the caller's thread of
// `send_chat_message`, with no lock of this class held.
//
// Locks: the block lock and the queue lock are never held together; the
// server lock is held around starting and stopping the chat server only
// (never by a chat connection). Starting, stopping and destroying join the
// chat connections' threads, which may be inside the walker: never call them
// while holding a lock that the walker takes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>

#include "basis/net/TCPAcceptor.h"
#include "live/ChatReceiverInterface.h"
#include "varno/chat_ingest_server.hpp"

class PortForwarder;

// 64-bit FNV-1a over the bytes of a text.
struct fnv1a_hash {
  size_t operator()(const std::string& text) const;
};

class streamer_chat : public live::ChatReceiverInterface {
 public:
  using transmitter_visitor = std::function<void(live::ChatReceiverInterface&)>;
  using transmitter_walker = std::function<void(const transmitter_visitor&)>;

  static constexpr uint16_t kFirstChatPort = 31600;
  // Ports tried from kFirstChatPort on before the server gives up.
  static constexpr uint16_t kChatPortCount = 100;
  // Messages kept for the page; beyond it the oldest are dropped (and counted).
  static constexpr size_t kMaxQueuedMessages = 1000;
  // Chat connections served at once, each on a thread of its own; the port
  // is open to the internet, so connections beyond it are closed at once
  // rather than costing a thread each.
  static constexpr size_t kMaxChatConnections = 1024;
  static constexpr const char* kTipPrefix = "You have been sent the amount of: ";

  // `forwarder` (not owned, may be null) maps the chat port on the home
  // router; it must outlive this object. `enabled` is the chat-enabled flag's
  // first value.
  streamer_chat(transmitter_walker transmitters, PortForwarder* forwarder, bool enabled);
  // Stops the chat server (ending every chat connection) before anything a
  // connection may reach goes away.
  ~streamer_chat() override;

  streamer_chat(const streamer_chat&) = delete;
  streamer_chat& operator=(const streamer_chat&) = delete;

  // When chat is enabled: (re)starts the chat server on the first free port
  // of kFirstChatPort .. kFirstChatPort + kChatPortCount - 1 and asks the
  // forwarder to map it. A running server is stopped first, closing its
  // connections. Returns true when listening. When no port is free, the chat
  // port becomes 0.
  bool start_chat_server();
  // Stops a running chat server, ends its connections and removes the port
  // mapping. The chat port keeps its value.
  void stop_chat_server();

  bool is_chat_server_enabled() const { return enabled_.load(); }
  void set_chat_server_enabled(bool enabled) { enabled_.store(enabled); }

  // A viewer's message, from a chat connection's thread.
  void receiveChatMessage(const live::proto::ChatMessage& message) override;

  // Moves up to `count` messages (all of them when `count` is 0 or less) from
  // the front of the queue to the back of `out`.
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count);

  // Marks every later message from `app_id` not visible. Nothing unblocks.
  void add_chat_server_block(const std::string& app_id);

  // The streamer's own message: handed unchanged to every transmitter, not queued.
  void send_chat_message(const live::proto::ChatMessage& message);

  // The port the chat server listens on, or last listened on; 0 before the
  // first start and after a start that found no free port.
  uint16_t chat_port() const { return port_.load(); }
  bool is_chat_server_running() const;
  // Chat connections open now.
  size_t chat_connection_count() const { return acceptor_.connectionCount(); }
  // Messages dropped from the full queue.
  uint64_t dropped_chat_messages() const { return dropped_.load(); }

 private:
  void stop_locked();

  const transmitter_walker transmitters_;
  PortForwarder* const forwarder_;
  std::atomic<bool> enabled_;
  std::atomic<uint16_t> port_{0};
  std::atomic<uint64_t> dropped_{0};

  mutable std::mutex server_mutex_;
  bool running_ = false;  // guarded by server_mutex_

  std::mutex block_mutex_;
  std::unordered_set<std::string, fnv1a_hash> blocked_;

  std::mutex queue_mutex_;
  std::deque<live::proto::ChatMessage> queue_;

  // Last: its connections call back into this object, so it goes first.
  basis::net::TCPAcceptor<ChatIngestConnection, live::ChatReceiverInterface*> acceptor_;
};
