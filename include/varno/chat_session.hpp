#pragma once
// The viewer's chat client: one TCP connection to the streamer's chat server,
// on which it writes each chat message as one frame (varno/chat_frame.hpp).
// It never reads from the connection.
//
// The client runs an I/O context of its own on its own thread, so chat never
// waits on the caller's thread. All socket work and the write queue belong to
// that thread; the public calls only post to it. Frames are written one at a
// time, in the order of the `send` calls.
//
// Messages sent before the connection stands are kept and written once it
// does. After a failed write the failed message and those behind it stay
// queued, and the client connects again to the last endpoint `connect` was
// given (at once, then at most once per kReconnectPauseSeconds while messages
// wait), writing them from the failed one on; a `connect` meanwhile takes
// over. So a viewer whose connection the streamer's server ended (to make
// room for others) gets back in when it next speaks. The queue holds at most
// kMaxQueuedMessages; when it is full the oldest message not being written is
// dropped (and counted).
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "live/messages.pb.h"

class chat_session {
 public:
  static constexpr size_t kMaxQueuedMessages = 100;
  // The pause between two connects made after failed writes.
  static constexpr int kReconnectPauseSeconds = 2;

  // Starts the I/O thread; std::system_error when it cannot be made.
  chat_session();
  // Closes the socket and joins the I/O thread; messages still queued are
  // dropped. Must not run on the I/O thread.
  ~chat_session();

  chat_session(const chat_session&) = delete;
  chat_session& operator=(const chat_session&) = delete;

  // Connects to the streamer's chat server. While connected, or while a
  // connect is in progress, it logs a failed connect and changes nothing;
  // after a failed connect or write it drops the old socket and connects anew.
  void connect(const boost::asio::ip::tcp::endpoint& endpoint);

  // Queues a copy of `message` for writing. A message whose frame no server
  // would take (over kMaxChatMessageBytes) is dropped and counted.
  void send(const live::proto::ChatMessage& message);

  // Closes the connection; queued messages stay for a later `connect`, and
  // no connect is made before it.
  void close();

  // True from a successful connect until a write fails or `close` runs.
  bool connected() const { return connected_.load(); }

  // Messages dropped because the queue was full or they were too long.
  uint64_t dropped_messages() const { return dropped_.load(); }

 private:
  void start_connect(const boost::asio::ip::tcp::endpoint& endpoint, bool automatic);
  // Connects again after a failed write (see the top).
  void schedule_reconnect();
  void enqueue(live::proto::ChatMessage message);
  void write_next();
  void close_socket();
  void run_io();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // I/O thread only:
  std::deque<live::proto::ChatMessage> queue_;  // oldest first
  std::string frame_;                           // the frame being written
  bool writing_ = false;                        // the front message is being written
  bool connecting_ = false;
  bool auto_connecting_ = false;  // the connect in progress is a reconnect
  bool reconnect_wanted_ = false;  // a write failed; no `close` since
  bool reconnect_pending_ = false;
  std::optional<boost::asio::ip::tcp::endpoint> endpoint_;  // of the last `connect`
  std::chrono::steady_clock::time_point last_reconnect_{};
  boost::asio::steady_timer reconnect_timer_{io_};
  uint64_t generation_ = 0;  // raised by every close, so late completions are ignored
  // Any thread:
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;  // last: starts after everything it uses exists
};
