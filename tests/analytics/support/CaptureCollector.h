#pragma once
// A report collector on 127.0.0.1 for tests: it records the bytes of every
// request (headers up to the blank line plus Content-Length bytes of body)
// and then answers as scripted. Each connection runs on its own thread;
// stop() (or the destructor) ends them all and joins them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varno::test {

class CaptureCollector {
 public:
  enum class Reply {
    kOk,            // "HTTP/1.1 200 OK"
    kNoContent,     // "HTTP/1.1 204 No Content"
    kNotHttp,       // "FTP/1.0 200 OK"
    kEndlessBytes,  // bytes without a line end until the client goes away
    kCloseEarly,    // part of a status line, then close
    kSilence,       // nothing; waits until the client closes
  };

  explicit CaptureCollector(Reply reply, const char* address = "127.0.0.1") : reply_(reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0)
      return;
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CaptureCollector() { stop(); }

  CaptureCollector(const CaptureCollector&) = delete;
  CaptureCollector& operator=(const CaptureCollector&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Connections whose client closed its end (seen by the server as the end of
  // its reads or a failed write).
  int clientCloses() const { return clientCloses_.load(); }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits up to `limit` until `count` requests have arrived.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads what is there within 20 ms; -1 on stop, 0 at the client's end.
  ssize_t readSome(int fd, char* buffer, size_t size) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready < 0) return 0;
      if (ready == 0) continue;
      const ssize_t n = ::recv(fd, buffer, size, 0);
      return n < 0 ? 0 : n;
    }
    return -1;
  }

  bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size() && !stopping_) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready < 0) return false;
      if (ready == 0) continue;
      const ssize_t n =
          ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
      const ssize_t n = readSome(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        const size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end)
          body = std::strtoul(request.c_str() + at + 16, nullptr, 10);
        wanted = end + 4 + body;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    arrived_.notify_all();
    switch (reply_) {
      case Reply::kOk:
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        break;
      case Reply::kNoContent:
        sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
        break;
      case Reply::kNotHttp:
        sendAll(fd, "FTP/1.0 200 OK\r\n\r\n");
        break;
      case Reply::kCloseEarly:
        sendAll(fd, "HTTP/1.1 2");
        return;
      case Reply::kEndlessBytes: {
        const std::string chunk(1024, 'x');
        while (!stopping_ && sendAll(fd, chunk)) {
        }
        if (!stopping_) ++clientCloses_;
        return;
      }
      case Reply::kSilence:
        break;
    }
    // Waits for the client to close its end.
    while (readSome(fd, buffer, sizeof buffer) > 0) {
    }
    if (!stopping_) ++clientCloses_;
  }

  const Reply reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> clientCloses_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
};

}  // namespace varno::test
