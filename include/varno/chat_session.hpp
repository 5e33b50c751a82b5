#pragma once
// The viewer's chat client: one TCP connection to the streamer's chat server,
// on which it writes each chat message as one frame (varno/chat_frame.hpp).
//
// The client runs an I/O context of its own on its own thread, so chat never
// waits on the caller's thread. All socket work and the write queue belong to
// that thread; the public calls only post to it. Frames are written one at a
// time, in the order of the `send` calls.
//
// The server never writes, so the client keeps a read pending on its
// connection: whatever completes it (the server's close when it ends the
// connection to make room for another, stops or restarts its chat server,
// or gives up on keep-alive; a reset; an error) means the connection is
// over. The client then says so at once (`connected` turns false) and
// connects again to the last endpoint `connect` was given (the pauses are
// chat_session_timing's):
//   - at once while messages wait (at most once per `reconnect_pause`), and
//     again at once when a message is sent;
//   - while nothing waits, `idle_reconnect` after a connection that stood
//     was ended (not sooner, so that viewers whose server ended their idle
//     connections to make room do not crowd each other out in turn);
//   - after a failed connect (or a connection that ended before a message
//     got through), with a pause that doubles from `reconnect_pause` to
//     `idle_reconnect`;
//   - at once on a `connect` (the stream announced its chat server), also
//     away from a standing connection when the endpoint is another.
// `close` stops all of that until the next `connect`.
//
// A message leaves the queue only once it is known to have reached the
// server: its bytes were acknowledged by the server's end (a server that
// has closed or shut its end answers with a reset instead) and the
// connection was still open `confirm_hold` later. A write that merely
// completed here proves nothing (it may go into a connection the server has
// already dropped); the messages not yet known to have arrived are written
// again, in order, on the next connection. (A message may so reach the
// streamer twice when the server ends the connection within that time after
// reading it, as when a burst of newcomers from the viewer's address makes
// room right after the viewer spoke; it is not lost to a connection that
// ended.) Unacknowledged data ends the connection after
// kUnacknowledgedSeconds, and TCP keep-alive notices a server that vanished
// without a word.
//
// The queue holds at most kMaxQueuedMessages; when it is full the oldest
// message not yet written is dropped (and counted).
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

// The chat client's pauses (see chat_session); tests shorten them.
struct chat_session_timing {
  // The shortest pause between two connects, and the first pause after a
  // failed one (it doubles up to `idle_reconnect`).
  std::chrono::milliseconds reconnect_pause{1000};
  // The pause before connecting again while no message waits.
  std::chrono::milliseconds idle_reconnect{30000};
  // How long a connection must stay open after a message's bytes were
  // acknowledged before the message counts as sent: far longer than the
  // server takes to read what arrived (its reader wakes on the bytes).
  std::chrono::milliseconds confirm_hold{250};
  // How often the acknowledgements are looked at while messages are unconfirmed.
  std::chrono::milliseconds confirm_poll{50};
};

class chat_session {
 public:
  static constexpr size_t kMaxQueuedMessages = 100;
  // Data unacknowledged this long ends the connection.
  static constexpr int kUnacknowledgedSeconds = 30;

  // Starts the I/O thread; std::system_error when it cannot be made.
  explicit chat_session(chat_session_timing timing = {});
  // Closes the socket and joins the I/O thread; messages still queued are
  // dropped. Must not run on the I/O thread.
  ~chat_session();

  chat_session(const chat_session&) = delete;
  chat_session& operator=(const chat_session&) = delete;

  // Connects to the streamer's chat server at `endpoint`, which becomes the
  // endpoint of every later connect. While connected to the same endpoint,
  // or while an earlier `connect` to it is in progress, it logs a refused
  // connect and keeps the connection it has; a connect the client made by
  // itself gives way, and so does a connection or connect to another
  // endpoint.
  void connect(const boost::asio::ip::tcp::endpoint& endpoint);

  // Queues a copy of `message` for writing (and connects when not
  // connected). A message whose frame no server would take (over
  // kMaxChatMessageBytes) is dropped and counted.
  void send(const live::proto::ChatMessage& message);

  // Closes the connection; queued messages stay for a later `connect`, and
  // no connect is made before it.
  void close();

  // True while a connection to the chat server stands: from a successful
  // connect until the connection is seen to end, fails, or `close` runs.
  bool connected() const { return connected_.load(); }

  // Messages dropped because the queue was full or they were too long.
  uint64_t dropped_messages() const { return dropped_.load(); }
  // Messages known to have reached the server (see the top).
  uint64_t sent_messages() const { return sent_.load(); }
  // Connections made (successful connects).
  uint64_t connections_made() const { return connections_.load(); }

 private:
  struct queued {
    live::proto::ChatMessage message;
    uint64_t end = 0;  // the connection's bytes up to its frame's end, once written
    std::optional<std::chrono::steady_clock::time_point> acknowledged;
  };
  enum class retry_reason { message_waits, connect_failed, connection_ended };

  void take_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);
  void start_connect();
  void start_read();
  // The connection is over: drop it, keep every message not yet confirmed.
  void connection_over(const char* why, const boost::system::error_code& error);
  void schedule_connect(retry_reason reason);
  void enqueue(live::proto::ChatMessage message);
  void write_next();
  void arm_confirm();
  void confirm();
  void close_socket();
  void run_io();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // I/O thread only:
  std::deque<queued> queue_;  // oldest first; the first `written_` are on the wire
  size_t written_ = 0;
  uint64_t written_bytes_ = 0;  // bytes of this connection whose write completed
  std::string frame_;           // the frame being written
  bool writing_ = false;
  bool connecting_ = false;
  bool auto_connecting_ = false;  // the connect in progress was not the owner's
  bool owner_closed_ = false;     // `close` ran, no `connect` since
  char read_byte_ = 0;
  std::optional<boost::asio::ip::tcp::endpoint> endpoint_;  // of the last `connect`
  std::chrono::steady_clock::time_point last_attempt_{};
  const chat_session_timing timing_;
  std::chrono::milliseconds failed_pause_;
  std::chrono::steady_clock::time_point connected_since_{};
  bool confirmed_on_connection_ = false;  // a message was confirmed on this connection
  boost::asio::steady_timer connect_timer_{io_};
  std::optional<std::chrono::steady_clock::time_point> connect_due_;
  boost::asio::steady_timer confirm_timer_{io_};
  bool confirm_armed_ = false;
  uint64_t generation_ = 0;  // raised by every close, so late completions are ignored
  // Any thread:
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> connections_{0};
  std::thread thread_;  // last: starts after everything it uses exists
};
