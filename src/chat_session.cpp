#include "varno/chat_session.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <utility>

#include "basis/log/Log.h"
#include "basis/net/Socket.h"
#include "varno/chat_frame.hpp"

using basis::log::kDebug;
using basis::log::kError;
using basis::log::kInfo;
using basis::log::kWarning;

namespace {

// Keep-alive finds a server that vanished without a word; data left
// unacknowledged ends the connection. A socket that does not take the
// options is used all the same.
void chat_session_socket_options(int fd) {
  const int on = 1;
  const int idle = 60, interval = 10, probes = 6;
  const unsigned user_timeout = chat_session::kUnacknowledgedSeconds * 1000u;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  // A line goes out as it is written.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

chat_session::chat_session(chat_session_timing timing)
    : work_(boost::asio::make_work_guard(io_)),
      timing_(timing),
      failed_pause_(timing.reconnect_pause) {
  thread_ = std::thread(&chat_session::run_io, this);
}

chat_session::~chat_session() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // The socket closes as the members go, now that no handler can run.
}

void chat_session::run_io() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      BASIS_LOG(kError, "exception in chat session thread: {}", e.what());
    } catch (...) {
      BASIS_LOG(kError, "unknown exception in chat session thread");
    }
  }
}

void chat_session::connect(const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::asio::post(io_, [this, endpoint] { take_endpoint(endpoint); });
}

void chat_session::send(const live::proto::ChatMessage& message) {
  boost::asio::post(io_, [this, message]() mutable { enqueue(std::move(message)); });
}

void chat_session::close() {
  boost::asio::post(io_, [this] {
    owner_closed_ = true;
    connect_timer_.cancel();
    connect_due_.reset();
    close_socket();
  });
}

void chat_session::close_socket() {
  ++generation_;
  writing_ = false;
  connecting_ = false;
  connected_.store(false);
  // What was written on the connection is written again on the next.
  written_ = 0;
  written_bytes_ = 0;
  for (auto& entry : queue_) {
    entry.end = 0;
    entry.acknowledged.reset();
  }
  confirm_timer_.cancel();
  confirm_armed_ = false;
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

void chat_session::take_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  // Another endpoint (the streamer's chat server started again elsewhere):
  // the connection or connect to the old one is dropped for it; messages not
  // yet confirmed there are written again on the new connection.
  const bool moved = endpoint_ && *endpoint_ != endpoint;
  endpoint_ = endpoint;
  owner_closed_ = false;
  // The owner's connect takes over from one the client made by itself.
  if (!moved && (connected_.load() || (connecting_ && !auto_connecting_))) {
    const auto refusal = connected_.load() ? boost::asio::error::already_connected
                                           : boost::asio::error::already_started;
    BASIS_LOG(kDebug, "chat session connect failed, error: {}", int(refusal));
    return;
  }
  connect_timer_.cancel();
  connect_due_.reset();
  start_connect();
  auto_connecting_ = false;
}

void chat_session::schedule_connect(retry_reason reason) {
  if (owner_closed_ || !endpoint_ || connected_.load() || connecting_) return;
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point due = now;
  switch (reason) {
    case retry_reason::message_waits:
      due = std::max(now, last_attempt_ + timing_.reconnect_pause);
      break;
    case retry_reason::connect_failed:
      due = now + failed_pause_;
      failed_pause_ = std::min(failed_pause_ * 2, timing_.idle_reconnect);
      break;
    case retry_reason::connection_ended:
      due = now + timing_.idle_reconnect;
      break;
  }
  if (connect_due_ && *connect_due_ <= due) return;  // an earlier connect is due
  connect_due_ = due;
  connect_timer_.expires_at(due);
  connect_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // cancelled or moved
    connect_due_.reset();
    if (owner_closed_ || !endpoint_ || connected_.load() || connecting_) return;
    BASIS_LOG(kDebug, "chat session connecting again ({} messages wait)", queue_.size());
    start_connect();
    auto_connecting_ = true;
  });
}

void chat_session::start_connect() {
  // A socket left from a failed connect or an ended connection is dropped;
  // the new connection starts clean and writes the queue from its front.
  close_socket();
  last_attempt_ = std::chrono::steady_clock::now();
  boost::system::error_code error;
  socket_.open(endpoint_->protocol(), error);
  if (error) {
    BASIS_LOG(kDebug, "chat session connect failed, error: {}", error.value());
    schedule_connect(retry_reason::connect_failed);
    return;
  }
  basis::net::SetCloseOnExec(socket_.native_handle());
  connecting_ = true;
  const uint64_t generation = generation_;
  socket_.async_connect(*endpoint_, [this, generation](const boost::system::error_code& result) {
    if (generation != generation_) return;  // closed meanwhile
    connecting_ = false;
    if (result) {
      BASIS_LOG(kDebug, "chat session connect failed, error: {}", result.value());
      close_socket();
      schedule_connect(retry_reason::connect_failed);
      return;
    }
    chat_session_socket_options(socket_.native_handle());
    connected_.store(true);
    connections_.fetch_add(1);
    connected_since_ = std::chrono::steady_clock::now();
    confirmed_on_connection_ = false;
    BASIS_LOG(kInfo, "Successfully connected to streamer chat server");
    start_read();
    write_next();
  });
}

void chat_session::start_read() {
  const uint64_t generation = generation_;
  socket_.async_read_some(
      boost::asio::buffer(&read_byte_, 1),
      [this, generation](const boost::system::error_code& error, size_t received) {
        if (generation != generation_) return;
        connection_over(received > 0 ? "the server wrote to it" : "the server ended it", error);
      });
}

void chat_session::connection_over(const char* why, const boost::system::error_code& error) {
  const auto stood = std::chrono::steady_clock::now() - connected_since_;
  const bool stood_long = stood >= timing_.idle_reconnect;
  const bool waits = !queue_.empty();
  BASIS_LOG(kDebug, "chat session connection over: {} (error {}); {} messages wait", why,
            error.value(), queue_.size());
  close_socket();
  if (confirmed_on_connection_ || stood_long) failed_pause_ = timing_.reconnect_pause;
  if (!waits) {
    schedule_connect(retry_reason::connection_ended);
  } else if (confirmed_on_connection_ || stood_long) {
    schedule_connect(retry_reason::message_waits);
  } else {
    // A server that takes connections and drops them before a message got
    // through is tried again with growing pauses, like one that refuses.
    schedule_connect(retry_reason::connect_failed);
  }
}

void chat_session::enqueue(live::proto::ChatMessage message) {
  const size_t length = message.ByteSizeLong();
  if (length > kMaxChatMessageBytes) {
    dropped_.fetch_add(1);
    BASIS_LOG(kWarning, "chat message of {} bytes is too long to send, dropped", length);
    return;
  }
  if (queue_.size() >= kMaxQueuedMessages) {
    // The oldest message not on its way out goes; when all are, the oldest.
    const size_t first_free = written_ + (writing_ ? 1 : 0);
    if (first_free < queue_.size()) {
      queue_.erase(queue_.begin() + std::ptrdiff_t(first_free));
    } else if (written_ > 0) {
      queue_.pop_front();
      --written_;
    }
    dropped_.fetch_add(1);
    BASIS_LOG(kWarning, "chat send queue full, oldest message dropped ({} so far)",
              dropped_.load());
  }
  queue_.push_back(queued{std::move(message), 0, std::nullopt});
  write_next();
  if (!connected_.load() && !connecting_) schedule_connect(retry_reason::message_waits);
}

void chat_session::write_next() {
  if (writing_ || !connected_.load() || written_ >= queue_.size() || !socket_.is_open()) return;
  // Checked against the limit when queued, so the frame is always made.
  encode_chat_frame(queue_[written_].message, &frame_);
  writing_ = true;
  const uint64_t generation = generation_;
  boost::asio::async_write(socket_, boost::asio::buffer(frame_),
                           [this, generation](const boost::system::error_code& error, size_t) {
                             if (generation != generation_)
                               return;  // closed meanwhile; the message stays queued
                             writing_ = false;
                             if (error) {
                               BASIS_LOG(kDebug, "chat session write failed, error: {}",
                                         error.value());
                               connection_over("a write failed", error);
                               return;
                             }
                             written_bytes_ += frame_.size();
                             queue_[written_].end = written_bytes_;
                             ++written_;
                             arm_confirm();
                             write_next();
                           });
}

void chat_session::arm_confirm() {
  if (confirm_armed_) return;
  confirm_armed_ = true;
  confirm_timer_.expires_after(timing_.confirm_poll);
  const uint64_t generation = generation_;
  confirm_timer_.async_wait([this, generation](const boost::system::error_code& error) {
    if (error || generation != generation_) return;
    confirm_armed_ = false;
    confirm();
  });
}

void chat_session::confirm() {
  if (!connected_.load() || written_ == 0) return;
  // Bytes written but not yet acknowledged by the server's end.
  int outstanding = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &outstanding) != 0) outstanding = 0;
  const uint64_t acknowledged =
      written_bytes_ - std::min<uint64_t>(written_bytes_, uint64_t(std::max(outstanding, 0)));
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < written_; ++i) {
    if (!queue_[i].acknowledged && queue_[i].end <= acknowledged) queue_[i].acknowledged = now;
  }
  const auto hold = timing_.confirm_hold;
  while (written_ > 0 && queue_.front().acknowledged &&
         now - *queue_.front().acknowledged >= hold) {
    queue_.pop_front();
    --written_;
    sent_.fetch_add(1);
    confirmed_on_connection_ = true;
  }
  if (written_ > 0) arm_confirm();
}
