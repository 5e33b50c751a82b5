#pragma once
// The streamer's side of chat, owned by the streamer session: the chat server
// that viewers' chat clients connect to, the block list, the queue of
// messages for the page, and the relay of chat into every transmitter's
// stream (as stream message type 7).
//
// Messages from viewers arrive on the chat connections' threads, from the
// chat server's own connections (`chat_ingest_host`) or through
// `receiveChatMessage`. A blocked sender's message is marked not visible; a
// tip (kind 1) becomes a readable notice. Every message is queued for the
// page; every message that is not a tip is also handed to every transmitter.
// The streamer's own messages (`send_chat_message`) go to the transmitters
// only.
//
// The port is open to the internet, so what arrives on it is limited and
// checked before anything else sees it:
// - a line whose user name is longer than kMaxNameBytes, or whose app id is
//   longer than kMaxAppIdBytes, is dropped before anything else looks at
//   them (counted, and logged once per connection);
// - its texts are made valid UTF-8 (varno/chat_text.hpp), and the name and
//   the app id lose what shows nothing (bidirectional controls and other
//   invisible characters; runs of blanks become one space, chat_name_shown),
//   so that what viewers are shown is what was compared, and a mark after a
//   name stands right beside it;
// - a line is always a viewer's line: one that carries the streamer's app id
//   or name (`add_streamer_identity`; the streamer's own lines add theirs) is
//   refused, whatever its kind. On the chat server's own connections a
//   connection writes as one sender, the app id of its first line at the
//   connection's address (varno/chat_senders.hpp): a line in another app id
//   is refused. A name belongs to the sender that wrote under it first, while
//   a connection of that sender is open and for kNameHoldSeconds after (so a
//   viewer whose connection ended, as every new request of its player ends
//   it, finds its name its own again). Names are compared as a reader sees
//   them (varno/chat_names.hpp: look-alike letters, invisible characters,
//   blanks and case do not make another name), and a line without a visible
//   name is known by the start of its app id, which is what a page shows for
//   it. A line under a name another sender holds goes out under that name
//   followed by a mark of its sender ("Ann (3fa9c1)", a hash of its app id
//   and its address keyed with this server's own secret), a name the sender
//   then holds: both lines reach everyone, readers tell the two apart, and
//   the holder's name stays its own (the connection carries lines one way
//   only, so a refusal could not be told to the sender). An app id is
//   public, but an address is not one's to choose, so no connection from
//   another address can be shown under a viewer's mark, and a line whose
//   name reads as a marked name with a mark that is not its sender's own
//   counts as a name another holds. Refused lines are counted and logged at
//   most once per kReportSeconds;
// - each connection has a budget of lines and bytes (chat_connection_budget):
//   its excess is dropped, and a connection that keeps on is closed;
// - at most kMaxChatConnectionsPerAddress connections per address and
//   kMaxChatConnections in all; a new connection ends the one idle the
//   longest when they are full (chat_slot_table), so it always gets in;
// - senders that keep their names once their connections ended: at most
//   kMaxAwaySendersPerAddress per address and kMaxAwaySenders in all, each
//   with kMaxNamesPerSender names (two digests each); an address gives way
//   only to one with more senders away (chat_sender_table);
// - what chat puts into the stream stays a small share of the stream's
//   bitrate (kChatRelayShareDivisor, at least kChatRelayFloorBytesPerSecond),
//   split fairly between the addresses that send lines (chat_relay_share):
//   each address may use its part, and what one leaves unused goes to the
//   others. A line beyond its address's share is dropped: it is neither
//   relayed nor queued for the page, so the streamer's page shows what the
//   viewers see. Tips are charged like any line, though only queued;
// - the queue for the page holds at most kMaxQueuedMessages and
//   kMaxQueuedBytes; beyond them the oldest are dropped.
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
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "basis/net/TCPAcceptor.h"
#include "live/ChatReceiverInterface.h"
#include "varno/chat_ingest_server.hpp"
#include "varno/chat_limits.hpp"
#include "varno/chat_senders.hpp"

class PortForwarder;

// 64-bit FNV-1a over the bytes of a text.
struct fnv1a_hash {
  size_t operator()(const std::string& text) const;
};

class streamer_chat : public live::ChatReceiverInterface, private chat_ingest_host {
 public:
  using transmitter_visitor = std::function<void(live::ChatReceiverInterface&)>;
  using transmitter_walker = std::function<void(const transmitter_visitor&)>;

  static constexpr uint16_t kFirstChatPort = 31600;
  // Ports tried from kFirstChatPort on before the server gives up.
  static constexpr uint16_t kChatPortCount = 100;
  // Messages kept for the page; beyond it the oldest are dropped (and counted).
  static constexpr size_t kMaxQueuedMessages = 1000;
  // Messages kept for the page, in bytes of their texts: a page that does
  // not read must not let a busy chat of long lines hold a thousand of them.
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
  // Chat connections served at once, each on a thread of its own; when they
  // are all taken a new connection ends the one idle the longest.
  static constexpr size_t kMaxChatConnections = 1024;
  // Connections from one address: viewers behind one home or office router
  // share an address, but no real crowd behind one reaches this many.
  static constexpr size_t kMaxChatConnectionsPerAddress = 32;
  // The acceptor's own limit lies this far above kMaxChatConnections, so
  // the connections that make room for a new one can finish ending.
  static constexpr size_t kChatEvictionSlack = 64;
  // Chat relayed into the stream: at most 1/kChatRelayShareDivisor of the
  // stream's bitrate (5%), and at least kChatRelayFloorBytesPerSecond while
  // the bitrate is low or not measured yet (32 kbit/s: about thirty ordinary
  // lines a second, beyond a busy real chat, and 1.3% of a 2.5 Mbit/s
  // stream). A burst of kChatRelayBurstBytes passes at once (the longest
  // line, or a few hundred ordinary ones).
  static constexpr uint64_t kChatRelayShareDivisor = 20;
  static constexpr double kChatRelayFloorBytesPerSecond = 4096;
  static constexpr double kChatRelayBurstBytes = 65536;
  // Bytes a relayed line costs in the stream beside its message: the stream
  // message's type and length fields.
  static constexpr size_t kChatRelayLineOverhead = 4;
  // Names one sender holds at once; a new one releases its oldest. Each is
  // held as two digests of fixed size (chat_name_key_digest).
  static constexpr size_t kMaxNamesPerSender = 4;
  // How long a sender keeps its names once its last connection has ended:
  // long past the pause a viewer's chat client takes before it connects
  // again (chat_session_timing::idle_reconnect), and past a player asking
  // again for a stream whose parameters changed.
  static constexpr int64_t kNameHoldSeconds = 600;
  // Senders away (no connection open) that keep their names: per address as
  // many as it may hold connections, in all as many as the server serves.
  static constexpr size_t kMaxAwaySendersPerAddress = kMaxChatConnectionsPerAddress;
  static constexpr size_t kMaxAwaySenders = kMaxChatConnections;
  // The longest user name taken, in bytes, before any work on it: the
  // longest name the page lets a person type (200 characters of at most
  // three bytes). Normalisation can make a name many times longer.
  static constexpr size_t kMaxNameBytes = 600;
  // The longest app id taken: an installation's id is 32 hex digits.
  static constexpr size_t kMaxAppIdBytes = 128;
  // Hex digits of the mark after a name another connection holds; when
  // that marked name is held too, the next length is tried, and past the
  // last one the line is refused.
  static constexpr size_t kNameMarkDigits[] = {6, 12, 32};
  static constexpr size_t kNameMarkBytes = 16;  // of the keyed hash: 32 digits
  // Repeated warnings (refused, dropped and over-budget lines, ended
  // connections) are logged at most once per this many seconds, with counts.
  static constexpr int64_t kReportSeconds = 10;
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

  // The streamer's identity: lines from viewers that carry this app id, or
  // whose name reads as this name or as the start of this app id (see
  // varno/chat_names.hpp), are refused. Empty texts are ignored. Nothing
  // removes an entry.
  void add_streamer_identity(const std::string& app_id, const std::string& username);

  // The stream's bitrate (bits per second, 0 when not known), which sets the
  // share of the stream that chat may take.
  void set_stream_bitrate(uint64_t bits_per_second);

  // Moves up to `count` messages (all of them when `count` is 0 or less) from
  // the front of the queue to the back of `out`.
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count);

  // Marks every later message from `app_id` not visible. Nothing unblocks.
  void add_chat_server_block(const std::string& app_id);

  // The streamer's own message: handed unchanged to every transmitter, not
  // queued. Its app id and name become the streamer's identity.
  void send_chat_message(const live::proto::ChatMessage& message);

  // The port the chat server listens on, or last listened on; 0 before the
  // first start and after a start that found no free port.
  uint16_t chat_port() const { return port_.load(); }
  bool is_chat_server_running() const;
  // Chat connections open now.
  size_t chat_connection_count() const { return acceptor_.connectionCount(); }
  // Messages dropped from the full queue.
  uint64_t dropped_chat_messages() const { return dropped_.load(); }
  // Lines refused because they claimed another's identity.
  uint64_t refused_chat_lines() const { return refused_.load(); }
  // Lines dropped for a user name or an app id over its limit.
  uint64_t long_name_chat_lines() const { return long_names_.load(); }
  // Lines that went out under their name with a mark, as another sender
  // held the name.
  uint64_t marked_chat_lines() const { return marked_.load(); }
  // Lines dropped over their connection's budget.
  uint64_t over_budget_chat_lines() const { return over_budget_.load(); }
  // Lines dropped because their address had used its share of chat.
  uint64_t over_share_chat_lines() const { return over_share_.load(); }
  // Connections ended to make room for new ones.
  uint64_t evicted_chat_connections() const { return evicted_.load(); }

 private:
  // One connection of the chat server.
  struct peer_state {
    std::weak_ptr<ChatIngestConnection> connection;
    std::string address;
    chat_connection_budget budget;
    bool spoke = false;               // a line went out; `app_id` and `sender` are set
    std::string app_id;               // of its first line
    std::string sender;               // its key in senders_ (sender_of)
    bool long_name_reported = false;  // a line with a too long name was logged
  };

  // Counted warnings, logged at most once per kReportSeconds.
  struct report_counter {
    uint64_t count = 0;
    int64_t last_us = 0;
    bool reported = false;
  };

  // chat_ingest_host:
  uint64_t chat_connection_opened(const std::shared_ptr<ChatIngestConnection>& connection,
                                  const boost::asio::ip::address& peer) override;
  bool chat_line_received(uint64_t id, live::proto::ChatMessage& message) override;
  void chat_connection_closed(uint64_t id) override;

  // Why a line of `app_id` shown under the name of the key digests `name`
  // may not go out from connection `id` (0: a line without a connection),
  // or null when it may; makes the connection speak as `sender` and binds
  // the name to the sender when it may. Sets `*name_held` (and returns null,
  // binding nothing) when all that stands in the way is another sender
  // holding the name, or `foreign_mark` (the name reads as marked with
  // another's mark). Holds peers_mutex_.
  const char* claim_identity_locked(uint64_t id, const std::string& sender,
                                    const std::string& app_id,
                                    const std::vector<std::string>& name, bool foreign_mark,
                                    bool* name_held);
  // Claims the identity of `message` for connection `id` from `address`
  // (0 and empty: none), under its own name or, while another sender holds
  // that, under the name with a mark (then set as its user name). Why it
  // may not go out, or null.
  const char* claim_identity(uint64_t id, const std::string& address,
                             live::proto::ChatMessage& message);
  // True when the line's user name or app id is over its limit.
  static bool name_too_long(const live::proto::ChatMessage& message);
  // The sender that connection `id` from `address` writes as with `app_id`.
  static std::string sender_of(const std::string& address, const std::string& app_id,
                               uint64_t id);
  // The mark of `sender`, `digits` hex digits long (see the top).
  std::string mark_of(const std::string& sender, size_t digits) const;
  void release_identities_locked(peer_state& peer);
  // Queues and relays a viewer's line that passed every check but the
  // share of its `address` (empty for a line without a connection).
  void deliver(live::proto::ChatMessage& message, const std::string& address);
  // True (and charged) when `address` has room in its share of chat for
  // `message`.
  bool share_allows(const live::proto::ChatMessage& message, const std::string& address);
  // Counts one event and logs `text` with the count when the last report is
  // kReportSeconds old. `counter` is guarded by report_mutex_.
  void report(report_counter& counter, const char* text, const std::string& detail);
  static int64_t now_us();
  void stop_locked();

  const transmitter_walker transmitters_;
  std::array<unsigned char, 32> mark_key_{};  // crypto_generichash_KEYBYTES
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
  size_t queued_bytes_ = 0;  // guarded by queue_mutex_

  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> long_names_{0};
  std::atomic<uint64_t> marked_{0};
  std::atomic<uint64_t> over_budget_{0};
  std::atomic<uint64_t> over_share_{0};
  std::atomic<uint64_t> evicted_{0};

  // The connections, their slots and budgets, and who holds which identity.
  std::mutex peers_mutex_;
  uint64_t last_peer_id_ = 0;
  chat_slot_table slots_{kMaxChatConnections, kMaxChatConnectionsPerAddress};
  std::unordered_map<uint64_t, peer_state> peers_;
  chat_sender_table senders_{kMaxNamesPerSender, kMaxAwaySendersPerAddress, kMaxAwaySenders,
                             kNameHoldSeconds * 1000000};
  std::unordered_set<std::string, fnv1a_hash> streamer_app_ids_;
  std::unordered_set<std::string, fnv1a_hash> streamer_names_;

  std::mutex relay_mutex_;
  chat_relay_share relay_share_{kChatRelayFloorBytesPerSecond, kChatRelayBurstBytes};

  std::mutex report_mutex_;
  report_counter refused_report_, over_budget_report_, closed_report_, over_share_report_,
      evicted_report_, long_name_report_;

  // Last: its connections call back into this object, so it goes first.
  basis::net::TCPAcceptor<ChatIngestConnection, chat_ingest_host*> acceptor_;
};
