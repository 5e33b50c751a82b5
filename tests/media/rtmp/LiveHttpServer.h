#pragma once
// An HTTP/1.1 server on 127.0.0.1 (ephemeral port) that serves a live stream
// as it is produced, for browser tests of the ingest:
//   GET /            the page given to the constructor
//   GET /video.mp4   everything appended so far, then each further append,
//                    as a chunked reply that ends only when the server stops
//   GET /result?...  records the query text; waitForResult() returns it
// append() may be called from any thread; it only copies and notifies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varno::test {

class LiveHttpServer {
 public:
  explicit LiveHttpServer(std::string page) : page_(std::move(page)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      return;
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LiveHttpServer() { stop(); }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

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
    if (!changed_.wait_for(lock, timeout, [this] { return result_.has_value(); })) return std::nullopt;
    return result_;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      changed_.notify_all();
    }
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    for (auto& t : connections_) t.join();
  }

 private:
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  void acceptLoop() {
    while (!stopping()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }
  static bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stopping()) return;
        continue;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, size_t(n));
    }
    const size_t pathStart = request.find(' ') + 1;
    const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
    if (path == "/") {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) +
                      "\r\nConnection: close\r\n\r\n" + page_);
    } else if (path.rfind("/result?", 0) == 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!result_) result_ = path.substr(8);
        changed_.notify_all();
      }
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/video.mp4") {
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
                       "Cache-Control: no-cache\r\n\r\n"))
        return;
      size_t sent = 0;
      for (;;) {
        std::string piece;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || stream_.size() > sent; });
          if (stopping_) return;
          piece = stream_.substr(sent);
          sent = stream_.size();
        }
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!sendAll(fd, size + piece + "\r\n")) return;
      }
    } else {
      sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  const std::string page_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor thread and stop() touch it
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::string stream_;
  std::optional<std::string> result_;
};

}  // namespace varno::test
