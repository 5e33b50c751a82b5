#pragma once
// The broadcasting side of the program: the RTMP listener on 127.0.0.1:1935,
// one P2P transmitter per accepted publication, the streamer's preview, the
// broadcast's figures and analytics, and the streamer's chat.
//
// For the preview (the page's player showing the user's own broadcast):
//   uint64_t id = add_preview_receivers(audio, video, on_end);  // shared pointers
//   ...
//   remove_preview_receivers(id);
// A receiver added in the middle of a broadcast gets the publication's kept
// codec parameters before its next packet or frame. After
// `remove_preview_receivers` returns, no call into that receiver is running
// and none starts; do not call it while holding a lock your receiver's
// callbacks take (it waits for a delivery in progress). Calling it from
// inside a delivery is allowed and does not wait. A receiver that throws is
// logged and kept. Receivers are called on the publishing RTMP connection's
// thread, one call at a time. A preview registered while nothing is live
// waits for the next broadcast. When a broadcast ends (its last live
// publication stops, `is_stopped` turns true) every registered preview is
// removed, as by `remove_preview_receivers`, and then its `on_end` is called
// (on the thread that ended the broadcast: post from there). Whoever
// registered the preview owns it: `on_end` is where it stops it.
//
// Connections and publications: every RTMP connection reports to a reporter
// of its own, so a connection's end stops only what that connection started.
// A connection that never publishes, or whose key names no stored channel
// (it is refused), changes nothing of a running broadcast. Each accepted
// publication runs its own transmitter and sends its media to it alone; the
// preview shows the most recent publication still live.
//
// Chat: the setting (`is_chat_server_enabled`) is kept apart from whether a
// chat server runs now. While chat is enabled, a chat server runs during
// every broadcast: it starts (port 31600 upward) when the first live
// publication is accepted, before its transmitter announces the port, and
// stops when the last one ends. Turning the setting off stops a running
// server; turning it on takes effect with the next broadcast.
//
// Threads: the acceptor's worker thread (connection starts), each RTMP
// connection's thread (publish, media, end), the chat connections' threads
// (relaying), and any thread for the public operations. The transmitter set
// and the preview set are each guarded by a lock and copied before anything
// is called outside it. Exceptions are caught at every thread and callback
// edge and logged.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "basis/notification/NotificationCenter.h"
#include "live/ChatReceiverInterface.h"
#include "live/PeerNetworkConfig.h"
#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "p2p/PortForwarder.h"
#include "varno/streamer_chat.hpp"

class analytics_api;
class database;
class streamer_rtmp_connection;
class streamer_publication_link;

namespace basis::net {
template <typename T, typename... Args>
class TCPAcceptor;
}

namespace live::transmission {
class P2PTransmitter;
}

namespace p2p {
class UpnpClientInterface;
}

struct streamer_session_options {
  // Where RTMP publishers connect.
  boost::asio::ip::address rtmp_address = boost::asio::ip::make_address("127.0.0.1");
  uint16_t rtmp_port = 1935;
  // Wall-clock seconds since 1970; empty: the system clock.
  std::function<int64_t()> clock;
  // Seconds between two refreshes of the bitrate and the viewer peak.
  int64_t statistics_period = 10;
  // The home-router client of the chat port's forwarder; empty: the real one.
  std::shared_ptr<p2p::UpnpClientInterface> upnp;
  // Where the UI store keeps the id this instance's page writes chat with
  // (session_uid_path): the streamer's app id, which viewers' lines may not
  // carry.
  std::string app_id_path = "/uid";
};

// Where the UI store keeps an instance's own name in chat: this prefix and
// the instance's app id (the page writes it; a named instance chats under it).
inline constexpr const char* kOwnChatNameStorePrefix = "chat-name/";

class streamer_session {
 public:
  // The peer network settings every transmitter gets.
  static PeerNetworkConfig transmitter_network();

  // `db` and `analytics` (either may be null in tests) are not owned and
  // must outlive the session. Nothing listens until `start_rtmp_server`.
  streamer_session(database* db, analytics_api* analytics, bool enable_chat_server,
                   streamer_session_options options = {});
  // Runs `shutdown` first.
  ~streamer_session();

  streamer_session(const streamer_session&) = delete;
  streamer_session& operator=(const streamer_session&) = delete;

  // Listens for RTMP (at most 64 connections at once). False when the port
  // cannot be bound (logged).
  bool start_rtmp_server();
  // Ends every RTMP connection (each ends its own publication), then the
  // chat server and the port forwarder. Safe to repeat.
  void shutdown();
  // The RTMP port listened on, 0 when not listening.
  uint16_t rtmp_port() const;

  // The preview (see the top of this file).
  uint64_t add_preview_receivers(std::shared_ptr<media::EncodedAudioReceiverInterface> audio,
                                 std::shared_ptr<media::EncodedVideoReceiverInterface> video,
                                 std::function<void()> on_end = {});
  void remove_preview_receivers(uint64_t id);
  size_t preview_receiver_count() const;

  // True once a broadcast has ended while none is live; false while one is.
  bool is_stopped() const { return stopped_.load(); }
  // Publications live now.
  size_t live_publication_count() const;
  // Seconds since 1970 at which the current publication's connection
  // started (kept after it ended); 0 before the first.
  int64_t get_start_time() const { return start_time_.load(); }
  // The tracker's viewer count for the current publication; 0 without one.
  int get_viewers_count();
  // The highest viewer count seen by the statistics refresh; never lowered.
  uint32_t get_max_viewers() const { return max_viewers_.load(); }
  // Bits per second the current publication's connection received, as of the
  // last statistics refresh; 0 from the acceptance of a publication until its
  // first refresh, a statistics period later (kept after it ends).
  uint64_t get_bitrate() const { return bitrate_.load(); }
  // Announces the bitrate to every live transmitter's tracker.
  void update_bitrate();
  // Announces the wallet address on every live transmitter; an empty text
  // changes nothing.
  void set_wallet_address(const std::string& address);
  // The last stream key an RTMP publisher offered.
  std::string get_stream_key() const;

  // Chat (see the top of this file).
  bool is_chat_server_enabled() const { return chat_.is_chat_server_enabled(); }
  // Off stops a running chat server.
  void set_chat_server_enabled(bool enabled);
  void stop_chat_server();
  bool is_chat_server_running() const { return chat_.is_chat_server_running(); }
  uint16_t chat_port() const { return chat_.chat_port(); }
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) {
    chat_.pop_chat_messages(out, count);
  }
  void add_chat_server_block(const std::string& app_id) { chat_.add_chat_server_block(app_id); }
  // The streamer's own message, to every live transmitter.
  void send_chat_message(const live::proto::ChatMessage& message) {
    chat_.send_chat_message(message);
  }
  // Chat connections open now, and the chat server's counts of lines
  // refused for a claimed identity, dropped over a connection's budget and
  // dropped over their address's share of chat.
  size_t chat_connection_count() const { return chat_.chat_connection_count(); }
  uint64_t chat_refused_lines() const { return chat_.refused_chat_lines(); }
  uint64_t chat_over_budget_lines() const { return chat_.over_budget_chat_lines(); }
  uint64_t chat_over_share_lines() const { return chat_.over_share_chat_lines(); }
  // Where viewers' chat messages arrive (the chat server's connections).
  live::ChatReceiverInterface& chat_receiver() { return chat_; }

  // The live transmitters, oldest publication first (a copy).
  std::vector<std::shared_ptr<live::transmission::P2PTransmitter>> transmitters() const;

 private:
  friend class streamer_publication_link;

  struct publication {
    uint64_t id = 0;
    std::shared_ptr<live::transmission::P2PTransmitter> transmitter;
    int64_t start_time = 0;
  };

  struct preview_entry {
    uint64_t id = 0;
    std::shared_ptr<media::EncodedAudioReceiverInterface> audio;
    std::shared_ptr<media::EncodedVideoReceiverInterface> video;
    std::function<void()> on_end;
    // Set when the entry must get the kept parameters before its next item.
    bool needs_audio_parameters = true;
    bool needs_video_parameters = true;
  };

  // What one delivery hands to one preview entry.
  struct preview_target {
    std::shared_ptr<media::EncodedAudioReceiverInterface> audio;
    std::shared_ptr<media::EncodedVideoReceiverInterface> video;
    bool send_parameters = false;
  };

  int64_t now_seconds() const;

  // Calls from the connections' reporters.
  uint64_t next_link_id() { return ++last_link_id_; }
  void connection_started(streamer_publication_link& link);
  bool connection_publish(streamer_publication_link& link, const std::string& stream_key);
  void connection_stopped(streamer_publication_link& link);
  void refresh_statistics(uint64_t connection_bitrate);
  void send_stop_report(int64_t duration);
  // Makes the streamer's own chat names and app id (the user name of the
  // channel of `stream_key`, the settings' viewer name, the instance's own
  // name in chat and the installation id) refused from viewers.
  void learn_streamer_identity(const std::string& stream_key);

  // The preview's deliveries: copies the entries under the preview lock when
  // `link_id` is the preview's source, marking which must get the kept
  // parameters first (`audio` chooses the flag; without parameters to give
  // none is marked). The caller holds the delivery lock and calls them.
  std::vector<preview_target> take_preview_targets(uint64_t link_id, bool audio,
                                                   bool have_parameters);
  bool is_preview_source(uint64_t link_id) const { return preview_source_.load() == link_id; }
  // Makes the newest live publication the preview's source (none: 0);
  // every preview entry then needs parameters again.
  void choose_preview_source_locked();

  void for_each_transmitter(const streamer_chat::transmitter_visitor& visit);

  database* const db_;
  analytics_api* const analytics_;
  const streamer_session_options options_;
  basis::NotificationCenter notifications_;

  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> start_time_{0};
  std::atomic<int64_t> last_statistics_time_;
  std::atomic<uint64_t> bitrate_{0};
  std::atomic<uint32_t> max_viewers_{0};
  std::atomic<uint64_t> last_link_id_{0};
  std::atomic<uint64_t> preview_source_{0};

  mutable std::mutex stream_key_mutex_;
  std::string stream_key_;

  // Guards the transmitter set (publications in acceptance order).
  mutable std::mutex publications_mutex_;
  std::vector<publication> publications_;

  // Serialises the chat server's starts and stops with the count of
  // publications that want it. Never taken by a chat connection.
  std::mutex chat_control_mutex_;
  size_t chat_users_ = 0;

  // The preview set; the delivery lock is held around every call into a
  // preview receiver (and taken before the preview lock).
  std::mutex preview_delivery_mutex_;
  mutable std::mutex preview_mutex_;
  std::vector<preview_entry> preview_;
  // Returns once no delivery to previews runs on another thread.
  void wait_for_preview_delivery();
  uint64_t last_preview_id_ = 0;

  PortForwarder forwarder_;
  // After the transmitter set and the forwarder: its connections reach both.
  streamer_chat chat_;
  // Last: its connections reach everything above.
  std::unique_ptr<basis::net::TCPAcceptor<streamer_rtmp_connection, streamer_session*>>
      rtmp_acceptor_;
};
