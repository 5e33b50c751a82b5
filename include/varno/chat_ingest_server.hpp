#pragma once
// The streamer's handler of one accepted chat connection: it reads the
// viewer's frames (varno/chat_frame.hpp) and hands each chat message to the
// receiver. The connection carries frames one way; the server never writes.
//
// It is the connection type of the chat server's
// basis::net::TCPAcceptor<ChatIngestConnection, live::ChatReceiverInterface*>:
// the acceptor makes one per accepted socket, runs `run` on a thread of its
// own and calls `cancel` when it stops.
//
// Reading waits in 500 ms poll slices (poll, unlike select, works for any
// descriptor number) and checks the cancelled flag between them; `cancel`
// also shuts the socket down, so `run` returns at once even when a peer has
// stopped in the middle of a frame. A frame that is refused, or cut short by
// the peer's close, ends the connection and is not delivered.
#include <atomic>
#include <cstdint>

#include "basis/net/Socket.h"
#include "live/ChatReceiverInterface.h"

class ChatIngestConnection {
 public:
  static constexpr int kReadSliceMilliseconds = 500;

  // Takes ownership of `socket`, a connected TCP socket. `receiver` (not
  // owned) must outlive the connection; it is called on the connection's
  // thread, and several connections call it at the same time.
  ChatIngestConnection(int socket, live::ChatReceiverInterface* receiver);
  virtual ~ChatIngestConnection();

  ChatIngestConnection(const ChatIngestConnection&) = delete;
  ChatIngestConnection& operator=(const ChatIngestConnection&) = delete;

  // Reads frames until the peer closes, a frame is refused, a read fails or
  // the connection is cancelled. Called once.
  void run();

  // Asks `run` to return and wakes the wait or read in progress. Safe from
  // any thread, any number of times, also after `run` has returned.
  void cancel();

 private:
  void deliver(live::proto::ChatMessage& message);

  basis::net::ConnectionSocket socket_;
  std::atomic<bool> cancelled_{false};
  live::ChatReceiverInterface* receiver_;
};
