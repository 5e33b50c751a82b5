#include "varno/viewer_session.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "basis/log/Log.h"
#include "basis/net/Socket.h"
#include "varno/analytics_api.hpp"
#include "varno/chat_text.hpp"
#include "varno/localization.hpp"
#include "varno/platform_api.hpp"
#include "varno/stream_keys.hpp"

namespace {

int64_t viewer_session_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string viewer_session_hex(size_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// The key error: code 33 (argument out of domain) in the generic category,
// whose text is the message alone (the page shows it as it stands).
class viewer_session_key_error : public std::system_error {
 public:
  viewer_session_key_error() : std::system_error(33, std::generic_category()) {}
  const char* what() const noexcept override {
    return "Stream key must be a 32 byte, hex-encoded string.";
  }
};

}  // namespace

const std::string viewer_session::response_header =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: video/mp4\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

std::array<uint8_t, 32> viewer_session::parse_stream_key(const std::string& stream_key) {
  std::array<uint8_t, 32> key{};
  if (!parse_hex_key(stream_key, key)) throw viewer_session_key_error();
  return key;
}

viewer_session::viewer_session(boost::asio::ip::tcp::socket&& socket, bool is_streamer,
                               platform_api* platform, analytics_api* analytics, bool remote)
    : socket_(std::move(socket)),
      start_time_(viewer_session_now()),
      is_streamer_(is_streamer),
      platform_(platform),
      analytics_(analytics),
      last_sample_(start_time_),
      muxer_(this, &viewer_session::avio_write_packet, {}, [this] { muxer_output_ended(); }),
      task_thread_("TaskThread") {
  // A player that goes away while a chunk is written must not end the
  // process.
  basis::net::IgnoreSigpipe();
  if (remote)
    peer_source_ = std::make_unique<live::viewer::PeerSource>(&task_thread_, this, nullptr, &muxer_,
                                                              &muxer_, nullptr, this);
  BASIS_LOG(basis::log::kDebug, remote ? "viewer_session constructor called"
                                       : "viewer_session constructor called with no peer");
  write_header();
}

viewer_session::viewer_session(boost::asio::ip::tcp::socket&& socket, bool is_streamer,
                               platform_api* platform, analytics_api* analytics)
    : viewer_session(std::move(socket), is_streamer, platform, analytics, false) {}

viewer_session::viewer_session(boost::asio::ip::tcp::socket&& socket, const std::string& stream_key,
                               const std::string& tracker_url, bool is_streamer,
                               platform_api* platform, analytics_api* analytics,
                               const PeerNetworkConfig& network)
    : viewer_session(parse_stream_key(stream_key), std::move(socket), stream_key, tracker_url,
                     is_streamer, platform, analytics, network) {}

viewer_session::viewer_session(const std::array<uint8_t, 32>& key,
                               boost::asio::ip::tcp::socket&& socket, const std::string& stream_key,
                               const std::string& tracker_url, bool is_streamer,
                               platform_api* platform, analytics_api* analytics,
                               const PeerNetworkConfig& network)
    : viewer_session(std::move(socket), is_streamer, platform, analytics, true) {
  stream_key_ = stream_key;
  if (analytics_ != nullptr) {
    analytics_->send_event(
        "r2erude_client",
        is_streamer_ ? "viewer_session_startup_streamer" : "viewer_session_startup", "", "");
    analytics_->send_ga_flag_event(0, "live_startup", "starting_up", "viewer_startup", 0);
  }
  peer_source_->start(tracker_url, key, network);
}

viewer_session::~viewer_session() {
  BASIS_LOG(basis::log::kDebug, "viewer_session destructor called");
  try {
    if (analytics_ != nullptr) {
      nlohmann::json report;
      report["action"] = is_streamer_ ? "viewer_session_stop_streamer" : "viewer_session_stop";
      report["duration"] = std::to_string(viewer_session_now() - start_time_);
      if (!is_streamer_) {
        report["download_bandwidth"] = download_bandwidth_.load();
        report["upload_bandwidth"] = upload_bandwidth_.load();
      }
      analytics_->send("r2erude_client", report);
    }
  } catch (const std::exception& e) {
    BASIS_LOG(basis::log::kError, "viewer_session: stop report failed: {}", e.what());
  }
  // The peer source's threads feed the muxer and call this session: they end
  // before anything they use goes.
  if (peer_source_) peer_source_->stop();
  if (streamer_online_.exchange(false) && platform_ != nullptr)
    platform_->show_notification(translate("Varno"), translate("Disconnected from the streamer"));
  peer_source_.reset();
  // The muxer's last fragment, written while it is destroyed, is only
  // queued: no send starts during destruction (the weak self-pointer has
  // expired).
}

void viewer_session::write_header() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  boost::asio::write(socket_, boost::asio::buffer(response_header));
}

void viewer_session::wait_for_error() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (closed_) return;
  // A plain FIN is not an error condition to the poller, so a one-byte read
  // is what notices the player leaving.
  socket_.async_read_some(
      boost::asio::buffer(&read_byte_, 1),
      [self = shared_from_this()](const boost::system::error_code& error, size_t received) {
        self->on_read(error, received);
      });
}

void viewer_session::on_read(const boost::system::error_code& error, size_t) {
  if (!error) {
    // The player sent something (nothing is expected): keep listening.
    wait_for_error();
    return;
  }
  BASIS_LOG(basis::log::kDebug, "viewer_session: player connection ended: {}", error.message());
  std::lock_guard<std::mutex> lock(send_mutex_);
  close_socket_locked();
}

void viewer_session::close_socket_locked() {
  closed_ = true;
  try {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close();
  } catch (const std::exception& e) {
    BASIS_LOG(basis::log::kDebug,
              "Exception during socket close in viewer_session::on_error, ex: {}", e.what());
  }
}

void viewer_session::stop() {
  // Also when not connected now: no connect may follow a stopped session.
  chat_.close();
  std::lock_guard<std::mutex> lock(send_mutex_);
  close_socket_locked();
}

void viewer_session::finish() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  end_reply_locked();
}

void viewer_session::muxer_output_ended() {
  // The stream's parameters changed, or its broadcast ended and another
  // began: the muxer's MP4 is complete, and the player's next request starts
  // one with the new header.
  std::lock_guard<std::mutex> lock(send_mutex_);
  stream_changed_ = true;
  end_reply_locked();
}

void viewer_session::end_reply_locked() {
  if (finishing_) return;
  finishing_ = true;
  post_send_locked();  // a running send goes on to the end mark by itself
}

int viewer_session::avio_write_packet(void* opaque, uint8_t* bytes, int length) {
  auto* self = static_cast<viewer_session*>(opaque);
  try {
    self->queue_bytes(bytes, length > 0 ? static_cast<size_t>(length) : 0);
  } catch (const std::exception& e) {
    BASIS_LOG(basis::log::kError, "viewer_session: queueing muxer output failed: {}", e.what());
  }
  return length;
}

void viewer_session::queue_bytes(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (finishing_) return;
  waiting_.emplace_back(bytes, bytes + length);
  queued_bytes_ += length;
  if (waiting_.size() + chunk_data_.size() > max_queued_buffers) {
    // The player does not keep up. The chunk being sent keeps its buffers
    // and completes; everything still waiting goes.
    BASIS_LOG(basis::log::kDebug,
              "viewer_session::avio_write_packet() m_send_buffers.size() {} too large. Purging.",
              waiting_.size() + chunk_data_.size());
    purged_buffers_ += waiting_.size();
    waiting_.clear();
    purged_ = true;
    return;
  }
  post_send_locked();
}

void viewer_session::post_send_locked() {
  if (sending_ || closed_ || send_failed_) return;
  // The muxer's output arrives on the thread that feeds it, in the program
  // the session's own task thread, which the destructor joins: the reference
  // taken here goes with the send to the socket's thread and is never the
  // last one dropped on the feeding thread.
  std::shared_ptr<viewer_session> self = weak_from_this().lock();
  if (!self) return;  // being destroyed: the last fragment stays queued
  sending_ = true;
  boost::asio::post(socket_.get_executor(), [self = std::move(self)] {
    std::lock_guard<std::mutex> lock(self->send_mutex_);
    self->start_send_locked();
  });
}

void viewer_session::start_send_locked() {
  if (closed_ || send_failed_) {
    sending_ = false;
    return;
  }
  if (chunk_sent_ == chunk_size_) {
    // Open the next chunk with everything waiting.
    chunk_data_.clear();
    chunk_header_.clear();
    chunk_size_ = chunk_sent_ = 0;
    size_t total = 0;
    for (const auto& buffer : waiting_) total += buffer.size();
    if (total == 0) {
      // Only empty buffers (or none) wait: nothing to frame.
      waiting_.clear();
      if (finishing_ && !end_sent_) {
        // The last chunk of the body: size 0, then the empty trailer.
        end_sent_ = true;
        chunk_header_ = std::string(first_chunk_ ? "" : "\r\n") + "0\r\n\r\n";
        first_chunk_ = false;
        chunk_size_ = chunk_header_.size();
        socket_.async_write_some(
            boost::asio::buffer(chunk_header_),
            [self = shared_from_this()](const boost::system::error_code& error, size_t sent) {
              self->on_written(error, sent);
            });
        return;
      }
      sending_ = false;
      return;
    }
    if (!streamer_online_.exchange(true) && platform_ != nullptr)
      platform_->show_notification(translate("Varno"), translate("Streamer is online"));
    chunk_header_ = (first_chunk_ ? "" : "\r\n") + viewer_session_hex(total) + "\r\n";
    first_chunk_ = false;
    for (auto& buffer : waiting_)
      if (!buffer.empty()) chunk_data_.push_back(std::move(buffer));
    waiting_.clear();
    chunk_size_ = chunk_header_.size() + total;
  }
  // The unsent rest of the chunk, as one gather list.
  std::vector<boost::asio::const_buffer> gather;
  gather.reserve(chunk_data_.size() + 1);
  size_t skip = chunk_sent_;
  auto add = [&](const void* data, size_t size) {
    if (skip >= size) {
      skip -= size;
      return;
    }
    gather.emplace_back(static_cast<const uint8_t*>(data) + skip, size - skip);
    skip = 0;
  };
  add(chunk_header_.data(), chunk_header_.size());
  for (const auto& buffer : chunk_data_) add(buffer.data(), buffer.size());
  socket_.async_write_some(
      gather, [self = shared_from_this()](const boost::system::error_code& error, size_t sent) {
        self->on_written(error, sent);
      });
}

void viewer_session::on_written(const boost::system::error_code& error, size_t sent) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (error) {
    BASIS_LOG(basis::log::kError, "Error in viewer_session::on_written, error: {}",
              error.message());
    send_failed_ = true;
    sending_ = false;
    return;
  }
  chunk_sent_ += sent;
  if (end_sent_) {
    if (chunk_sent_ < chunk_size_) {
      socket_.async_write_some(
          boost::asio::buffer(chunk_header_.data() + chunk_sent_, chunk_size_ - chunk_sent_),
          [self = shared_from_this()](const boost::system::error_code& error, size_t sent) {
            self->on_written(error, sent);
          });
      return;
    }
    // The reply is complete.
    sending_ = false;
    close_socket_locked();
    return;
  }
  if (chunk_sent_ < chunk_size_ || !waiting_.empty() || finishing_) {
    start_send_locked();
    return;
  }
  // The chunk is out: its buffers no longer count as queued. Kept, they made
  // every later write look like an overflow, and a session whose last chunk
  // held the whole queue purged everything after it for good.
  chunk_data_.clear();
  chunk_header_.clear();
  chunk_size_ = chunk_sent_ = 0;
  sending_ = false;
}

size_t viewer_session::queued_buffers() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return waiting_.size() + chunk_data_.size();
}

int viewer_session::get_session_status() {
  size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (purged_ || stream_changed_) {
      purged_ = stream_changed_ = false;
      return 3;
    }
    queued = waiting_.size() + chunk_data_.size();
  }
  if (!peer_source_) return 0;
  const auto statistics = peer_source_->statistics();
  BASIS_LOGF(
      basis::log::kDebug,
      "viewer_session::get_session_status() m_send_buffers.size() : %d, estimatedMemoryUsage: %d, "
      "currentStatus: %d, totalReceivedBytes: %d, totalSentBytes: %d",
      static_cast<int>(queued), static_cast<int>(statistics.estimatedMemoryUsage),
      static_cast<int>(statistics.currentStatus), static_cast<int>(statistics.totalReceivedBytes),
      static_cast<int>(statistics.totalSentBytes));
  {
    std::lock_guard<std::mutex> lock(bandwidth_mutex_);
    const int64_t now = viewer_session_now();
    const int64_t elapsed = now - last_sample_;
    if (elapsed > bandwidth_period) {
      download_bandwidth_ =
          (statistics.totalReceivedBytes - last_received_bytes_) * 8 / uint64_t(elapsed);
      upload_bandwidth_ = (statistics.totalSentBytes - last_sent_bytes_) * 8 / uint64_t(elapsed);
      last_received_bytes_ = statistics.totalReceivedBytes;
      last_sent_bytes_ = statistics.totalSentBytes;
      last_sample_ = now;
    }
  }
  switch (statistics.currentStatus) {
    case 1:
      return 1;
    case 2:
      return 4;
    case 4:
      return 5;
    case 8:
      return 2;
    default:
      return 0;
  }
}

int viewer_session::get_viewers_count() {
  return peer_source_ ? static_cast<int>(peer_source_->statistics().liveViewersCount) : 0;
}

std::string viewer_session::get_wallet_address() {
  return peer_source_ ? peer_source_->walletAddress() : std::string();
}

void viewer_session::pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) {
  std::lock_guard<std::mutex> lock(chat_mutex_);
  size_t n =
      count <= 0 ? chat_queue_.size() : std::min(chat_queue_.size(), static_cast<size_t>(count));
  while (n-- > 0) {
    out.push_back(std::move(chat_queue_.front()));
    chat_queue_.pop_front();
  }
}

void viewer_session::send_chat_message(const live::proto::ChatMessage& message) {
  chat_.send(message);
}

void viewer_session::receiveChatServerAddress(const boost::asio::ip::udp::endpoint& endpoint) {
  BASIS_LOGF(basis::log::kDebug,
             "viewer_session::receiveChatServerAddress() called (endpoint = %s)",
             endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
  chat_.connect(boost::asio::ip::tcp::endpoint(endpoint.address(), endpoint.port()));
}

void viewer_session::receiveChatMessage(const live::proto::ChatMessage& received) {
  // The stream carries whatever bytes the streamer's program relayed; the
  // page's JSON takes UTF-8 only.
  live::proto::ChatMessage message(received);
  make_chat_message_valid_utf8(message);
  BASIS_LOG(basis::log::kDebug, "Received message from {} : {}", message.username(),
            message.message());
  // Bounded like the chat client's queue: a page that stops reading must not
  // let a busy chat grow without limit.
  static constexpr size_t viewer_session_chat_limit = 1000;
  std::lock_guard<std::mutex> lock(chat_mutex_);
  if (chat_queue_.size() >= viewer_session_chat_limit) chat_queue_.pop_front();
  chat_queue_.push_back(std::move(message));
}

std::shared_ptr<media::EncodedAudioReceiverInterface> viewer_session::audio_receiver() {
  return std::shared_ptr<media::EncodedAudioReceiverInterface>(shared_from_this(), &muxer_);
}

std::shared_ptr<media::EncodedVideoReceiverInterface> viewer_session::video_receiver() {
  return std::shared_ptr<media::EncodedVideoReceiverInterface>(shared_from_this(), &muxer_);
}
