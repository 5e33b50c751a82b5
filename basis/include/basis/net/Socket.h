#pragma once
// Plain socket descriptors: blocking mode, close-on-exec, closing, SIGPIPE
// ignored, and a connection socket whose blocking calls can be interrupted
// from another thread.
#include <mutex>

namespace basis::net {

// Sets the descriptor's non-blocking mode: true makes it non-blocking, false
// blocking. Returns true when the mode was set.
bool SetNonBlocking(int socket, bool nonBlocking);

// Marks the descriptor close-on-exec, so that no program this process starts
// inherits it. For descriptors made by code that cannot ask for it at once
// (Boost.Asio opens and accepts sockets without it). Returns true when set.
bool SetCloseOnExec(int fd);

// Closes the descriptor. Negative descriptors are ignored.
void CloseSocket(int socket);

// Makes a write to a connection that the peer has closed fail with EPIPE
// instead of raising SIGPIPE, which would end the process: SIGPIPE is
// ignored process-wide from the first call on. Thread-safe; later calls do
// nothing. Every server, client and program that writes to sockets or pipes
// calls it before its first write.
void IgnoreSigpipe();

// Owns the descriptor of one accepted connection. The thread that serves the
// connection reads and writes with blocking calls on `fd()`; any other thread
// may call `shutdown()` to wake those calls (they return 0 or fail at once).
// `shutdown()` and `close()` share one lock, and `close()` forgets the
// descriptor under it, so a late `shutdown()` never reaches a descriptor
// number that the system has already handed to someone else.
class ConnectionSocket {
 public:
  explicit ConnectionSocket(int fd) : fd_(fd) {}
  ~ConnectionSocket() { close(); }
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  // The descriptor, or -1 once closed. Only the serving thread uses it for I/O.
  int fd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_;
  }
  bool isOpen() const { return fd() >= 0; }

  // Shuts both directions down if the socket is still open: blocked reads,
  // writes and polls on it return. Safe from any thread, any number of times.
  void shutdown();

  // Closes the socket if it is still open. Safe from any thread.
  void close();

 private:
  mutable std::mutex mutex_;
  int fd_;
};

}  // namespace basis::net
