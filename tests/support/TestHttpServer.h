#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for browser tests:
//   GET /            the page given to the constructor
//   GET /video.mp4   a live stream: a chunked reply with the video given to the
//                    constructor and everything appended so far, then each
//                    further append; it never ends (no final chunk) until the
//                    server stops
//   GET /result?...  records the query text; waitForResult() returns the first
//   anything else    404
// Each connection runs on its own thread; stop() (or the destructor) closes
// everything and joins them. append() may be called from any thread; it only
// copies and notifies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varno::test {

class TestHttpServer {
 public:
  explicit TestHttpServer(std::string page, std::string video = "")
      : page_(std::move(page)), stream_(std::move(video)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      return;
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestHttpServer() { stop(); }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // 0 when the server could not listen.
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int videoRequests() const { return videoRequests_.load(); }

  void append(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.append(reinterpret_cast<const char*>(data), size);
    changed_.notify_all();
  }
  std::string streamSoFar() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
  }

  std::optional<std::string> waitForResult(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !results_.empty(); }))
      return std::nullopt;
    return results_.front();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_.exchange(true)) return;
      changed_.notify_all();
    }
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits for the socket to take more bytes; false once stopping.
  bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 50);
      if (stopping_) return false;
      if (ready <= 0) continue;
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }
  bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

  void serveStream(int fd) {
    ++videoRequests_;
    if (!sendAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
                 "Cache-Control: no-cache\r\n\r\n"))
      return;
    size_t sent = 0;
    for (;;) {
      std::string piece;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || stream_.size() > sent; });
        if (stopping_) return;
        piece = stream_.substr(sent, 65536);
        sent += piece.size();
      }
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%zx\r\n", piece.size());
      if (!sendAll(fd, prefix + piece + "\r\n")) return;
    }
  }

  void serve(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (stopping_ || request.size() > 65536) return;
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, size_t(n));
    }
    const size_t start = request.find(' ');
    const size_t end = request.find(' ', start + 1);
    const std::string path = request.substr(start + 1, end - start - 1);
    if (path.rfind("/video.mp4", 0) == 0) return serveStream(fd);

    std::string status = "200 OK", type = "text/plain", body;
    if (path.rfind("/result", 0) == 0) {
      const size_t q = path.find('?');
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(q == std::string::npos ? "" : path.substr(q + 1));
      changed_.notify_all();
    } else if (path == "/" || path == "/index.html") {
      type = "text/html";
      body = page_;
    } else {
      status = "404 Not Found";
    }
    sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
  }

  const std::string page_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> videoRequests_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stream_;
  std::vector<std::string> results_;
  std::vector<std::thread> connections_;
};

}  // namespace varno::test
