#include "basis/net/UDPService.h"

#include <sys/epoll.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>

#include "basis/log/Log.h"

namespace basis::net {

namespace {

int MakeReadinessSet() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0)
    throw boost::system::system_error(
        boost::system::error_code(errno, boost::system::system_category()), "epoll_create1");
  return fd;
}

}  // namespace

UDPService::UDPService(std::chrono::microseconds tick)
    : tick_(std::max(tick, std::chrono::microseconds(0))),
      origin_(std::chrono::steady_clock::now()),
      readiness_(context_, MakeReadinessSet()),
      work_(std::make_unique<WorkGuard>(context_.get_executor())) {
  _awaitReadiness();
  BASIS_LOG(log::kInfo, "starting udp service thread");
  thread_ = std::thread(&UDPService::_run, this);
}

UDPService::~UDPService() {
  stop();
  // Close every socket that is still alive before the context goes: a socket
  // that outlives the service must not touch the destroyed context, and its
  // later sends fail.
  std::vector<std::weak_ptr<UDPSocket>> sockets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets.swap(sockets_);
  }
  for (auto& weak : sockets) {
    if (auto socket = weak.lock()) socket->_close();
  }
}

void UDPService::stop() {
  if (!thread_.joinable()) return;
  BASIS_LOG(log::kInfo, "stopping udp service thread");
  work_.reset();
  context_.stop();
  thread_.join();
}

void UDPService::_run() {
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      BASIS_LOG(log::kError, "exception in udp service thread: {}", e.what());
    } catch (...) {
      BASIS_LOG(log::kError, "unknown exception in udp service thread");
    }
  }
}

std::shared_ptr<UDPSocket> UDPService::createSocket(bool ipv6, uint16_t port,
                                                    std::weak_ptr<UDPReceiver> receiver,
                                                    const char* interface) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto socket = std::make_shared<UDPSocket>(context_, ipv6, std::move(receiver));
  const bool bound = interface == nullptr ? socket->bind(port) : socket->bind(interface, port);
  if (!bound) return nullptr;
  return _register(std::move(socket));
}

std::shared_ptr<UDPSocket> UDPService::createSocket(const boost::asio::ip::address& address,
                                                    uint16_t port,
                                                    std::weak_ptr<UDPReceiver> receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto socket = std::make_shared<UDPSocket>(context_, address.is_v6(), std::move(receiver));
  const bool bound = address.is_multicast() ? socket->_bindMulticast(address, port)
                                            : socket->bind(address.to_string().c_str(), port);
  if (!bound) return nullptr;
  return _register(std::move(socket));
}

std::chrono::steady_clock::time_point UDPService::alignToTick(
    std::chrono::steady_clock::time_point time) const {
  if (tick_.count() == 0) return time;
  const auto since = time - origin_;
  // Floor division, so that instants before the origin round the same way.
  auto slots = since / tick_;
  if (since - slots * tick_ < std::chrono::steady_clock::duration(0)) --slots;
  auto grid = origin_ + slots * tick_;
  if (time - grid >= tick_ - (time - grid)) grid += tick_;
  return grid;
}

std::shared_ptr<UDPSocket> UDPService::_register(std::shared_ptr<UDPSocket> socket) {
  // mutex_ is held.
  _listen(socket, EPOLL_CTL_ADD);
  sockets_.erase(
      std::remove_if(sockets_.begin(), sockets_.end(),
                     [](const std::weak_ptr<UDPSocket>& weak) { return weak.expired(); }),
      sockets_.end());
  sockets_.push_back(socket);
  return socket;
}

void UDPService::_listen(const std::shared_ptr<UDPSocket>& socket, int operation) {
  std::lock_guard<std::mutex> lock(socket->mutex_);
  if (socket->fd_ < 0) return;
  // The set holds the socket: it lives and drains as long as the service
  // listens to it, whatever its other owners do.
  socket->watched_ = socket;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = socket.get();
  if (::epoll_ctl(readiness_.native_handle(), operation, socket->fd_, &event) != 0) {
    socket->watched_.reset();
    BASIS_LOG(log::kError, "udp service cannot watch a socket (errno = {})", errno);
  }
}

void UDPService::_awaitReadiness() {
  readiness_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& error) {
                          if (error == boost::asio::error::operation_aborted) return;
                          _ready();
                          _awaitReadiness();
                        });
}

void UDPService::_ready() {
  // The context hears of the set once per change of readiness, so every
  // reported socket is taken now: the loop ends only when the set has no
  // more to report.
  constexpr int kEvents = 64;
  epoll_event events[kEvents];
  for (;;) {
    const int count = ::epoll_wait(readiness_.native_handle(), events, kEvents, 0);
    if (count <= 0) return;
    for (int i = 0; i < count; ++i) {
      auto* raw = static_cast<UDPSocket*>(events[i].data.ptr);
      std::shared_ptr<UDPSocket> socket;
      {
        // A socket the set still reports is held by the set until its close.
        std::lock_guard<std::mutex> lock(raw->mutex_);
        socket = raw->watched_;
      }
      if (!socket) continue;
      // A drain that throws costs only its own socket's turn: the others
      // are still taken, as the set will not report them again.
      try {
        _watch(socket);
      } catch (const std::exception& e) {
        BASIS_LOG(log::kError, "exception in udp service thread: {}", e.what());
      } catch (...) {
        BASIS_LOG(log::kError, "unknown exception in udp service thread");
      }
    }
    if (count < kEvents) return;
  }
}

void UDPService::_watch(const std::shared_ptr<UDPSocket>& socket) {
  const bool busy = socket->_drain() > 0;
  if (!busy || tick_.count() == 0) return;  // it stays in the set
  // Busy on a tick: out of the set until a drain finds it empty, so that
  // its next datagrams wake nobody.
  std::shared_ptr<UDPSocket> held;
  {
    std::lock_guard<std::mutex> lock(socket->mutex_);
    if (socket->fd_ < 0) return;
    held.swap(socket->watched_);
    epoll_event event{};
    ::epoll_ctl(readiness_.native_handle(), EPOLL_CTL_MOD, socket->fd_, &event);
  }
  _poll(socket);
}

void UDPService::_poll(const std::shared_ptr<UDPSocket>& socket) {
  // The next grid instant, a microsecond early: the drain runs in the same
  // wake-up as the timers due there, and before them, so a timer that sends
  // (the pacer's tick) or acknowledges already sees what arrived during the
  // last tick. (The grid instant at or before x is the one nearest
  // x - tick / 2.)
  const auto early = std::chrono::microseconds(1);
  const auto now = std::chrono::steady_clock::now();
  const auto at = alignToTick(now + early - tick_ / 2) + tick_ - early;
  auto timer = std::make_shared<boost::asio::steady_timer>(context_);
  timer->expires_at(at);
  // The handler owns the socket, as the readiness set does.
  timer->async_wait([this, socket, timer](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    // Goes on (next drain or back into the set) even when the drain throws.
    struct Next {
      UDPService* service;
      const std::shared_ptr<UDPSocket>& socket;
      bool busy = false;
      ~Next() {
        try {
          if (busy)
            service->_poll(socket);
          else
            service->_listen(socket, EPOLL_CTL_MOD);
        } catch (const std::exception& e) {
          BASIS_LOG(log::kError, "exception in udp service thread: {}", e.what());
        }
      }
    } next{this, socket};
    next.busy = socket->_drain() > 0;
  });
}

}  // namespace basis::net
