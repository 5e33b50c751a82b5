#include "tracker/TrackerServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace varno::tracker {
namespace {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint& out) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long p = std::stoul(port);
  if (p > 65535) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  out = Endpoint(address, uint16_t(p));
  return true;
}

std::unique_ptr<TrackerServer> TrackerServer::open(const Endpoint& bind, TrackerConfig config,
                                                   std::string* error) {
  int family = bind.address().is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  if (family == AF_INET6) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd, bind.data(), socklen_t(bind.size())) != 0) {
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  Endpoint local;
  socklen_t len = socklen_t(local.capacity());
  ::getsockname(fd, local.data(), &len);
  local.resize(len);
  return std::unique_ptr<TrackerServer>(new TrackerServer(fd, local, config));
}

TrackerServer::TrackerServer(int fd, Endpoint local, TrackerConfig config)
    : fd_(fd), local_(local), core_(config) {}

TrackerServer::~TrackerServer() { stop(); }

void TrackerServer::start() {
  if (thread_.joinable() || fd_ < 0) return;
  thread_ = std::thread([this] { run(); });
}

void TrackerServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TrackerServer::withCore(const std::function<std::vector<Datagram>(TrackerCore&)>& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  sendAll(f(core_));
}

void TrackerServer::sendAll(const std::vector<Datagram>& datagrams) {
  for (const auto& d : datagrams)
    ::sendto(fd_, d.bytes.data(), d.bytes.size(), 0, d.destination.data(),
             socklen_t(d.destination.size()));
}

void TrackerServer::run() {
  uint8_t buffer[2048];
  int64_t lastExpire = NowMicros();
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    int64_t now = NowMicros();
    if (ready > 0 && (p.revents & POLLIN)) {
      Endpoint from;
      socklen_t len = socklen_t(from.capacity());
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, from.data(), &len);
      if (n >= 0) {
        from.resize(len);
        ++received_;
        std::lock_guard<std::mutex> lock(mutex_);
        sendAll(core_.onDatagram(from, buffer, size_t(n), now));
      }
    }
    if (now - lastExpire > 1'000'000) {
      lastExpire = now;
      std::lock_guard<std::mutex> lock(mutex_);
      core_.expire(now);
    }
  }
}

}  // namespace varno::tracker
