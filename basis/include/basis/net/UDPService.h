#pragma once
// One I/O context and the one thread that runs it; makes UDP sockets on it.
//
// Every socket's readiness waits, drains and receiver calls run on the service
// thread, and so do timers that others put on `ioContext()`. An exception that
// escapes a handler there is logged and the thread goes on.
//
// Held by std::shared_ptr. `stop` and the destructor must not run on the
// service thread. When the service goes, it closes every socket it made, so a
// socket that outlives it is closed: its sends return false.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "basis/net/UDPReceiver.h"
#include "basis/net/UDPSocket.h"

namespace basis::net {

class UDPService {
 public:
  UDPService();
  ~UDPService();

  UDPService(const UDPService&) = delete;
  UDPService& operator=(const UDPService&) = delete;

  // Makes a socket of the family bound to `port` on every local address of the
  // family, or on the address `interface` resolves to, and starts draining it.
  // Empty when binding fails (logged). Throws boost::system::system_error when
  // the socket cannot be opened.
  std::shared_ptr<UDPSocket> createSocket(bool ipv6, uint16_t port,
                                          std::weak_ptr<UDPReceiver> receiver,
                                          const char* interface = nullptr);

  // Makes a socket of the address's family bound to `address`:`port`. For a
  // multicast group address the socket shares the port (SO_REUSEADDR), binds
  // the group, joins it and keeps multicast loopback on, so that several
  // sockets on one host (a streamer and a viewer) all receive the group's
  // datagrams. Empty when that fails (logged).
  std::shared_ptr<UDPSocket> createSocket(const boost::asio::ip::address& address, uint16_t port,
                                          std::weak_ptr<UDPReceiver> receiver);

  // Stops the service thread; afterwards no handler runs. Idempotent.
  void stop();

  boost::asio::io_context& ioContext() { return context_; }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void _run();
  std::shared_ptr<UDPSocket> _register(std::shared_ptr<UDPSocket> socket);
  static void _arm(const std::shared_ptr<UDPSocket>& socket);
  static void _watch(const std::shared_ptr<UDPSocket>& socket, const boost::system::error_code&);

  std::mutex mutex_;
  boost::asio::io_context context_;
  std::unique_ptr<WorkGuard> work_;
  std::thread thread_;
  std::vector<std::weak_ptr<UDPSocket>> sockets_;  // under mutex_
};

}  // namespace basis::net
