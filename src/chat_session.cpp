#include "varno/chat_session.hpp"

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

chat_session::chat_session() : work_(boost::asio::make_work_guard(io_)) {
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
  boost::asio::post(io_, [this, endpoint] { start_connect(endpoint, false); });
}

void chat_session::send(const live::proto::ChatMessage& message) {
  boost::asio::post(io_, [this, message]() mutable { enqueue(std::move(message)); });
}

void chat_session::close() {
  boost::asio::post(io_, [this] {
    reconnect_wanted_ = false;
    reconnect_timer_.cancel();
    close_socket();
  });
}

void chat_session::close_socket() {
  ++generation_;
  writing_ = false;
  connecting_ = false;
  connected_.store(false);
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

void chat_session::schedule_reconnect() {
  if (reconnect_pending_ || !reconnect_wanted_ || !endpoint_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto due = last_reconnect_ + std::chrono::seconds(kReconnectPauseSeconds);
  reconnect_pending_ = true;
  reconnect_timer_.expires_after(due > now ? due - now : std::chrono::steady_clock::duration(0));
  reconnect_timer_.async_wait([this](const boost::system::error_code& error) {
    reconnect_pending_ = false;
    if (error || !reconnect_wanted_ || !endpoint_ || queue_.empty()) return;
    if (connected_.load() || connecting_) return;
    last_reconnect_ = std::chrono::steady_clock::now();
    BASIS_LOG(kDebug, "chat session connecting again after a failed write");
    start_connect(*endpoint_, true);
  });
}

void chat_session::start_connect(const boost::asio::ip::tcp::endpoint& endpoint, bool automatic) {
  if (!automatic) {
    endpoint_ = endpoint;
    reconnect_timer_.cancel();
    // The owner's connect takes over from a reconnect in progress.
    if (connecting_ && auto_connecting_) close_socket();
  }
  if (connected_.load() || connecting_) {
    const auto refusal = connected_.load() ? boost::asio::error::already_connected
                                           : boost::asio::error::already_started;
    BASIS_LOG(kDebug, "chat session connect failed, error: {}", int(refusal));
    return;
  }
  // A socket left from a failed connect or write is dropped; the new
  // connection starts clean and writes the queue from its front.
  close_socket();
  boost::system::error_code error;
  socket_.open(endpoint.protocol(), error);
  if (error) {
    BASIS_LOG(kDebug, "chat session connect failed, error: {}", error.value());
    return;
  }
  basis::net::SetCloseOnExec(socket_.native_handle());
  connecting_ = true;
  auto_connecting_ = automatic;
  const uint64_t generation = generation_;
  socket_.async_connect(endpoint, [this, generation](const boost::system::error_code& result) {
    if (generation != generation_) return;  // closed meanwhile
    connecting_ = false;
    if (result) {
      BASIS_LOG(kDebug, "chat session connect failed, error: {}", result.value());
      close_socket();
      return;
    }
    connected_.store(true);
    BASIS_LOG(kInfo, "Successfully connected to streamer chat server");
    write_next();
  });
}

void chat_session::enqueue(live::proto::ChatMessage message) {
  const size_t length = message.ByteSizeLong();
  if (length > kMaxChatMessageBytes) {
    dropped_.fetch_add(1);
    BASIS_LOG(kWarning, "chat message of {} bytes is too long to send, dropped", length);
    return;
  }
  if (queue_.size() >= kMaxQueuedMessages) {
    // The front message may be on its way out; the oldest behind it goes.
    queue_.erase(queue_.begin() + (writing_ ? 1 : 0));
    dropped_.fetch_add(1);
    BASIS_LOG(kWarning, "chat send queue full, oldest message dropped ({} so far)",
              dropped_.load());
  }
  queue_.push_back(std::move(message));
  write_next();
  if (!connected_.load() && !connecting_) schedule_reconnect();
}

void chat_session::write_next() {
  if (writing_ || !connected_.load() || queue_.empty() || !socket_.is_open()) return;
  // Checked against the limit when queued, so the frame is always made.
  encode_chat_frame(queue_.front(), &frame_);
  writing_ = true;
  const uint64_t generation = generation_;
  boost::asio::async_write(socket_, boost::asio::buffer(frame_),
                           [this, generation](const boost::system::error_code& error, size_t) {
                             if (generation != generation_)
                               return;  // closed meanwhile; the message stays queued
                             writing_ = false;
                             if (error) {
                               connected_.store(false);
                               BASIS_LOG(kDebug, "chat session write failed, error: {}",
                                         error.value());
                               reconnect_wanted_ = true;
                               schedule_reconnect();
                               return;
                             }
                             queue_.pop_front();
                             write_next();
                           });
}
