#include "basis/net/UDPService.h"

#include <algorithm>
#include <exception>

#include "basis/log/Log.h"

namespace basis::net {

UDPService::UDPService() : work_(std::make_unique<WorkGuard>(context_.get_executor())) {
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

std::shared_ptr<UDPSocket> UDPService::_register(std::shared_ptr<UDPSocket> socket) {
  // mutex_ is held.
  _arm(socket);
  sockets_.erase(
      std::remove_if(sockets_.begin(), sockets_.end(),
                     [](const std::weak_ptr<UDPSocket>& weak) { return weak.expired(); }),
      sockets_.end());
  sockets_.push_back(socket);
  return socket;
}

void UDPService::_arm(const std::shared_ptr<UDPSocket>& socket) {
  std::lock_guard<std::mutex> lock(socket->mutex_);
  if (!socket->socket_ || !socket->socket_->is_open()) return;
  // The handler owns the socket: it lives and drains as long as the wait is
  // pending, whatever its other owners do.
  socket->socket_->async_wait(
      boost::asio::ip::udp::socket::wait_read,
      [socket](const boost::system::error_code& error) { _watch(socket, error); });
}

void UDPService::_watch(const std::shared_ptr<UDPSocket>& socket,
                        const boost::system::error_code&) {
  // Arms the next wait even when a receiver throws out of the drain, so the
  // socket keeps draining after the exception is logged at the thread's top.
  struct Rearm {
    const std::shared_ptr<UDPSocket>& socket;
    ~Rearm() {
      try {
        _arm(socket);
      } catch (const std::exception& e) {
        BASIS_LOG(log::kError, "exception in udp service thread: {}", e.what());
      }
    }
  } rearm{socket};
  socket->_drain();
}

}  // namespace basis::net
