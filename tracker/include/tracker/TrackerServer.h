#pragma once
// Runs a TrackerCore on one UDP socket with its own thread. The socket is
// bound to exactly the endpoint given (port 0 picks a free port).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tracker/TrackerCore.h"

namespace varno::tracker {

class TrackerServer {
 public:
  // Binds the socket; returns null and fills `error` when binding fails.
  static std::unique_ptr<TrackerServer> open(const Endpoint& bind, TrackerConfig config,
                                             std::string* error = nullptr);
  ~TrackerServer();
  TrackerServer(const TrackerServer&) = delete;
  TrackerServer& operator=(const TrackerServer&) = delete;

  Endpoint localEndpoint() const { return local_; }
  void start();
  // Stops the thread and closes the socket. Idempotent.
  void stop();

  // Runs `f` on the core under the server's lock and sends what it returns.
  void withCore(const std::function<std::vector<Datagram>(TrackerCore&)>& f);
  std::vector<MemberInfo> members() {
    std::lock_guard<std::mutex> lock(mutex_);
    return core_.members();
  }
  uint64_t datagramsReceived() const { return received_.load(); }

 private:
  TrackerServer(int fd, Endpoint local, TrackerConfig config);
  void run();
  void sendAll(const std::vector<Datagram>& datagrams);

  int fd_;
  Endpoint local_;
  std::mutex mutex_;
  TrackerCore core_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> received_{0};
};

// Parses "a.b.c.d:port" or "[v6]:port". Returns false on malformed text.
bool ParseEndpoint(const std::string& text, Endpoint& out);

}  // namespace varno::tracker
