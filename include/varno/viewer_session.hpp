#pragma once
// One player connection of the page: an endless chunked HTTP reply carrying
// fragmented MP4. Two forms:
//   remote   joins a channel's swarm through a peer source whose receiver
//            feeds the muxer, and runs the chat client towards the
//            streamer's chat server;
//   preview  has no peer source; the streamer session feeds the muxer
//            through `audio_receiver()` / `video_receiver()`.
// Either form takes a connected socket (the web server hands it over), writes
// the reply header at once and then sends the muxer's output as HTTP chunks:
// the first chunk "<hex>\r\n<data>", every later one "\r\n<hex>\r\n<data>"
// (lowercase hex, no leading zeros), each chunk carrying every buffer queued
// when it was opened, sent by gather writes without copying.
//
// Threads: the muxer writes on the thread that feeds it (the peer source's
// UDP thread, or an RTMP connection's thread for the preview); those writes
// only queue the bytes and, when no send is running, post the next send to
// the socket's I/O context. Every socket operation (sends, the one-byte read
// that notices the player leaving, closing) runs on that context's thread
// under the send lock, so a close never races a send. The public getters may
// be called from any thread.
//
// A player that does not keep up: when more than `max_queued_buffers`
// buffers wait, the waiting ones are dropped (the newest included). The
// chunk being sent keeps its buffers and completes, so the framing stays
// valid; the purge is reported once by `get_session_status` as 3.
//
// One reply carries one MP4, the one muxer's, of one broadcast: when the
// stream's parameters change, or a new session of the stream begins (the
// streamer went live again), the muxer completes its MP4 and the reply ends
// as `finish` ends it (reported once as 3 as well), so that the player asks
// again and gets an MP4 with the new header and timeline.
//
// Lifetime: always owned by shared pointers (make it with std::make_shared);
// pending sends and the read hold it. Destroy it (drop the last pointer) off
// the peer source's and the chat client's threads.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "basis/task/TaskThread.h"
#include "live/ChatReceiverInterface.h"
#include "live/PeerNetworkConfig.h"
#include "live/messages.pb.h"
#include "live/viewer/ChatServerInfoInterface.h"
#include "live/viewer/PeerSource.h"
#include "media/ffmpeg/Bmuxer.h"
#include "varno/chat_session.hpp"

class analytics_api;
class platform_api;

class viewer_session : public live::viewer::ChatServerInfoInterface,
                       public live::ChatReceiverInterface,
                       public std::enable_shared_from_this<viewer_session> {
 public:
  // More waiting buffers than this are purged.
  static constexpr size_t max_queued_buffers = 100;
  // Seconds between two bandwidth samples.
  static constexpr int64_t bandwidth_period = 60;

  // The reply header, exactly as written.
  static const std::string response_header;

  // The 32 key bytes of a stream key (64 hex digits, "0x" allowed). Throws
  // std::system_error (generic category, 33) "Stream key must be a 32 byte,
  // hex-encoded string." otherwise. The stream route calls it before it
  // takes the socket, so a bad key is answered 400 and not with a 200 header.
  static std::array<uint8_t, 32> parse_stream_key(const std::string& stream_key);

  // Remote form. Checks the key first (throws as parse_stream_key, the
  // socket untouched), then writes the header (a write failure throws
  // boost::system::system_error), sends the startup events and joins the
  // swarm through `tracker_url`. `platform` and `analytics` (either may be
  // null) are not owned and must outlive the session.
  viewer_session(boost::asio::ip::tcp::socket&& socket, const std::string& stream_key,
                 const std::string& tracker_url, bool is_streamer, platform_api* platform,
                 analytics_api* analytics, const PeerNetworkConfig& network);
  // Preview form: writes the header; nothing else starts.
  viewer_session(boost::asio::ip::tcp::socket&& socket, bool is_streamer, platform_api* platform,
                 analytics_api* analytics);
  // Sends the stop report, stops the peer source, says "Disconnected from
  // the streamer" when the streamer was online.
  ~viewer_session() override;

  viewer_session(const viewer_session&) = delete;
  viewer_session& operator=(const viewer_session&) = delete;

  // Starts the one-byte read that notices the player leaving; on its end
  // (close, reset, cancel) the socket is closed. Call once after
  // construction, on the socket's I/O context thread.
  void wait_for_error();
  // Closes the chat connection and the socket. The peer source runs on
  // until destruction. Call on the socket's I/O context thread.
  void stop();
  // Ends the reply cleanly: what is queued goes out, then the body's last
  // chunk (size 0, no trailer), then the socket closes, so the player sees
  // the end of the stream rather than a broken connection. Muxer output
  // after this call is dropped. Any thread.
  void finish();

  // The muxer's write callback: queues a copy of the bytes. Always returns
  // `length`.
  static int avio_write_packet(void* opaque, uint8_t* bytes, int length);

  // 3 once after a purge or after the reply ended at new stream parameters
  // or a new broadcast (the player must ask for a new reply); else 0 for a
  // preview, or the peer source's status mapped (1 -> 1, 2 -> 4, 4 -> 5,
  // 8 -> 2, other -> 0).
  // Takes a bandwidth sample when more than `bandwidth_period` seconds
  // passed since the last.
  int get_session_status();
  bool is_streamer_online() const { return streamer_online_.load(); }
  bool is_chat_connected() const { return chat_.connected(); }
  // Empty for a preview.
  const std::string& get_stream_key() const { return stream_key_; }
  bool is_preview() const { return peer_source_ == nullptr; }
  int get_viewers_count();
  std::string get_wallet_address();
  // Moves `count` messages (0: all) from the front of the chat queue to the
  // back of `out`.
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count);
  // To the streamer's chat server through the chat client.
  void send_chat_message(const live::proto::ChatMessage& message);

  void receiveChatServerAddress(const boost::asio::ip::udp::endpoint& endpoint) override;
  void receiveChatMessage(const live::proto::ChatMessage& message) override;

  // The muxer as media receivers that keep this session alive while held
  // (the preview's feed).
  std::shared_ptr<media::EncodedAudioReceiverInterface> audio_receiver();
  std::shared_ptr<media::EncodedVideoReceiverInterface> video_receiver();

  // Figures for tests and the log: buffers purged so far, and bytes of
  // muxer output queued so far.
  uint64_t purged_buffers() const { return purged_buffers_.load(); }
  // Buffers waiting or in the chunk being sent.
  size_t queued_buffers();
  uint64_t queued_bytes() const { return queued_bytes_.load(); }
  uint64_t download_bandwidth() const { return download_bandwidth_.load(); }
  uint64_t upload_bandwidth() const { return upload_bandwidth_.load(); }

 private:
  viewer_session(boost::asio::ip::tcp::socket&& socket, bool is_streamer, platform_api* platform,
                 analytics_api* analytics, bool remote);
  // The key is parsed while the arguments are evaluated, before the socket
  // is taken.
  viewer_session(const std::array<uint8_t, 32>& key, boost::asio::ip::tcp::socket&& socket,
                 const std::string& stream_key, const std::string& tracker_url, bool is_streamer,
                 platform_api* platform, analytics_api* analytics,
                 const PeerNetworkConfig& network);

  void write_header();
  void queue_bytes(const uint8_t* bytes, size_t length);
  // The muxer's end callback (feeding thread, under the muxer's lock).
  void muxer_output_ended();
  // Under the send lock: the reply ends after what is queued.
  void end_reply_locked();
  // Under the send lock: posts a send to the socket's thread unless one runs.
  void post_send_locked();
  // Socket's thread, under the send lock.
  void start_send_locked();
  void on_written(const boost::system::error_code& error, size_t sent);
  void on_read(const boost::system::error_code& error, size_t received);
  void close_socket_locked();

  boost::asio::ip::tcp::socket socket_;
  const int64_t start_time_;
  const bool is_streamer_;
  platform_api* const platform_;
  analytics_api* const analytics_;
  std::string stream_key_;

  // Guards the send state and every socket operation.
  std::mutex send_mutex_;
  std::deque<std::vector<uint8_t>> waiting_;  // not yet in a chunk, oldest first
  // The open chunk: its header, its data buffers and how much of both went.
  std::string chunk_header_;
  std::vector<std::vector<uint8_t>> chunk_data_;
  size_t chunk_size_ = 0;  // header + data
  size_t chunk_sent_ = 0;
  bool first_chunk_ = true;
  bool sending_ = false;         // a send is posted or running
  bool closed_ = false;          // the socket is closed (stop, player gone)
  bool send_failed_ = false;     // a send failed: nothing more is sent
  bool purged_ = false;          // a purge not yet reported
  bool stream_changed_ = false;  // ended at new parameters or a new broadcast, not yet reported
  bool finishing_ = false;       // finish() was called: the end mark follows the queue
  bool end_sent_ = false;        // the open chunk is the end mark
  char read_byte_ = 0;

  std::atomic<bool> streamer_online_{false};
  std::atomic<uint64_t> purged_buffers_{0};
  std::atomic<uint64_t> queued_bytes_{0};

  std::mutex chat_mutex_;
  std::deque<live::proto::ChatMessage> chat_queue_;
  chat_session chat_;

  // Bandwidth (get_session_status's thread).
  std::mutex bandwidth_mutex_;
  int64_t last_sample_;
  uint64_t last_sent_bytes_ = 0;
  uint64_t last_received_bytes_ = 0;
  std::atomic<uint64_t> download_bandwidth_{0};
  std::atomic<uint64_t> upload_bandwidth_{0};

  // After the send state it writes into.
  media::ffmpeg::Bmuxer muxer_;
  // The peer source feeds the muxer and calls this session; it goes first.
  basis::TaskThread task_thread_;
  std::unique_ptr<live::viewer::PeerSource> peer_source_;
};
