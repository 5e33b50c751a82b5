#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for browser tests:
//   GET /            the page given to the constructor
//   GET /video.mp4   the video bytes as a chunked reply that never ends (the
//                    connection stays open until the server stops), like a
//                    live stream
//   GET /result?...  records the query text; waitForResult() returns it
// Each connection runs on its own thread; stop() (or the destructor) closes
// everything and joins them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varno::test {

class TestHttpServer {
 public:
  TestHttpServer(std::string page, std::string video) : page_(std::move(page)), video_(std::move(video)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0)
      return;
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestHttpServer() { stop(); }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int videoRequests() const { return videoRequests_.load(); }

  std::optional<std::string> waitForResult(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!resultReady_.wait_for(lock, timeout, [this] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) close(listener_);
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
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        close(fd);
      });
    }
  }

  // Waits for the socket to accept more bytes; false once stopping.
  bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, 50);
      if (stopping_) return false;
      if (ready <= 0) continue;
      const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (stopping_ || request.size() > 65536) return;
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, size_t(n));
    }
    const size_t start = request.find(' ');
    const size_t end = request.find(' ', start + 1);
    const std::string path = request.substr(start + 1, end - start - 1);
    if (path.rfind("/video.mp4", 0) == 0) {
      ++videoRequests_;
      const std::string header =
          "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
          "Cache-Control: no-cache\r\n\r\n";
      if (!sendAll(fd, header.data(), header.size())) return;
      for (size_t pos = 0; pos < video_.size(); pos += 65536) {
        const size_t n = std::min<size_t>(65536, video_.size() - pos);
        char prefix[32];
        const int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", n);
        if (!sendAll(fd, prefix, size_t(len)) || !sendAll(fd, video_.data() + pos, n) || !sendAll(fd, "\r\n", 2))
          return;
      }
      // A live stream: no final chunk, the reply stays open.
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    std::string body, type = "text/plain";
    if (path.rfind("/result", 0) == 0) {
      const size_t q = path.find('?');
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(q == std::string::npos ? "" : path.substr(q + 1));
      resultReady_.notify_all();
    } else if (path == "/" || path == "/index.html") {
      body = page_;
      type = "text/html";
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
    sendAll(fd, reply.data(), reply.size());
  }

  std::string page_;
  std::string video_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> videoRequests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable resultReady_;
  std::vector<std::string> results_;
  std::vector<std::thread> connections_;
};

}  // namespace varno::test
