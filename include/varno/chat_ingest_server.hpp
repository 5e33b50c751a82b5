#pragma once
// The streamer's handler of one accepted chat connection: it reads the
// viewer's frames (varno/chat_frame.hpp) and hands each chat message on. The
// connection carries frames one way; the server never writes.
//
// It is the connection type of the chat server's basis::net::TCPAcceptor: the
// acceptor makes one per accepted socket, runs `run` on a thread of its own
// and calls `cancel` when it stops. With a `chat_ingest_host` (the streamer's
// chat server) the host sees the connection open and close and every line
// with the connection's id, so it can budget each connection, end idle ones
// to make room and tie identities to connections; with a plain
// live::ChatReceiverInterface every line simply goes to the receiver.
//
// Reading waits in 500 ms poll slices (poll, unlike select, works for any
// descriptor number) and checks the cancelled flag between them; `cancel`
// also shuts the socket down, so `run` returns at once even when a peer has
// stopped in the middle of a frame. A frame that is refused, or cut short by
// the peer's close, ends the connection and is not delivered, and so does a
// frame still unfinished kPartialFrameSeconds after its first byte (a real
// client writes a frame in one go). The socket has TCP keep-alive on, so a
// peer that vanished without closing is noticed within a few minutes.
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "basis/net/Socket.h"
#include "live/ChatReceiverInterface.h"

class ChatIngestConnection;

// The server side of chat connections that run under a host (see the top).
// Called on each connection's own thread; several connections call at once.
class chat_ingest_host {
 public:
  virtual ~chat_ingest_host() = default;
  // Connection `connection` from `peer` starts reading. Returns its id (not
  // 0), or 0 to refuse it (it then ends at once). The host may end it later
  // with `ChatIngestConnection::cancel`.
  virtual uint64_t chat_connection_opened(const std::shared_ptr<ChatIngestConnection>& connection,
                                          const boost::asio::ip::address& peer) = 0;
  // One whole line from connection `id` (visible already set). False ends
  // the connection.
  virtual bool chat_line_received(uint64_t id, live::proto::ChatMessage& message) = 0;
  // Connection `id` has ended; called once for every id `opened` gave.
  virtual void chat_connection_closed(uint64_t id) = 0;
};

class ChatIngestConnection : public std::enable_shared_from_this<ChatIngestConnection> {
 public:
  static constexpr int kReadSliceMilliseconds = 500;
  // How long a frame may take from its first byte to its last: far longer
  // than a real client needs for the longest frame on a slow link, short
  // enough that a peer dribbling bytes cannot hold a slot as if active.
  static constexpr int kPartialFrameSeconds = 30;
  // TCP keep-alive: first probe after a minute of silence, then every 10 s;
  // six unanswered probes end the connection.
  static constexpr int kKeepAliveIdleSeconds = 60;
  static constexpr int kKeepAliveIntervalSeconds = 10;
  static constexpr int kKeepAliveProbes = 6;

  // Takes ownership of `socket`, a connected TCP socket. `receiver` (not
  // owned) must outlive the connection; it is called on the connection's
  // thread, and several connections call it at the same time.
  ChatIngestConnection(int socket, live::ChatReceiverInterface* receiver);
  // The same under a host (not owned, must outlive the connection). The
  // connection must be owned by a std::shared_ptr when `run` is called.
  ChatIngestConnection(int socket, chat_ingest_host* host);
  virtual ~ChatIngestConnection();

  ChatIngestConnection(const ChatIngestConnection&) = delete;
  ChatIngestConnection& operator=(const ChatIngestConnection&) = delete;

  // Reads frames until the peer closes, a frame is refused, a read fails or
  // the connection is cancelled. Called once.
  void run();

  // Asks `run` to return and wakes the wait or read in progress. Safe from
  // any thread, any number of times, also after `run` has returned.
  void cancel();
  // Whether `cancel` was called: the connection is winding down.
  bool cancelled() const { return cancelled_.load(); }

 private:
  // False when the host wants the connection ended.
  bool deliver(uint64_t id, live::proto::ChatMessage& message);
  void read_loop(uint64_t id);

  basis::net::ConnectionSocket socket_;
  std::atomic<bool> cancelled_{false};
  live::ChatReceiverInterface* const receiver_ = nullptr;
  chat_ingest_host* const host_ = nullptr;
};
