#pragma once
// One I/O context and the one thread that runs it; makes UDP sockets on it.
//
// Every socket's readiness waits, drains and receiver calls run on the service
// thread, and so do timers that others put on `ioContext()`. An exception that
// escapes a handler there is logged and the thread goes on.
//
// The service listens to its sockets through a readiness set of its own (an
// epoll instance that the context waits on), not through the context's
// reactor, so that it can stop listening to a socket: a socket out of the
// set wakes nobody, neither this thread nor, through its sender's system
// call, the sender's CPU.
//
// A service may run on a tick: a grid of instants `tick` apart that starts
// at its construction. Then a socket that a drain found busy leaves the set
// and is drained again at the next grid instant (just before the timers due
// there) instead of waking the thread for every datagram that follows; a
// drain that finds nothing puts it back, so the first datagram after a
// quiet spell is handed on at once. Timers put on the grid (alignToTick)
// share those wake-ups. Under steady traffic the thread then wakes about
// once per tick whatever the number of senders, at the price of up to one
// tick of delay for a datagram. Tick 0 (the default): every readiness wakes
// the thread and drains at once.
//
// Held by std::shared_ptr. `stop` and the destructor must not run on the
// service thread. When the service goes, it closes every socket it made, so a
// socket that outlives it is closed: its sends return false.
#include <sys/epoll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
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
  explicit UDPService(std::chrono::microseconds tick = std::chrono::microseconds(0));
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

  std::chrono::microseconds tick() const { return tick_; }
  // The grid instant nearest `time` (half way rounds up); `time` itself when
  // the tick is 0.
  std::chrono::steady_clock::time_point alignToTick(std::chrono::steady_clock::time_point time) const;

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void _run();
  std::shared_ptr<UDPSocket> _register(std::shared_ptr<UDPSocket> socket);
  // Handlers run only on the service thread, which the service outlives.
  // Waits until some socket of the readiness set is readable.
  void _awaitReadiness();
  // Drains every socket the readiness set reports.
  void _ready();
  void _watch(const std::shared_ptr<UDPSocket>& socket);
  // Puts the socket (back) into the readiness set, which then holds it.
  void _listen(const std::shared_ptr<UDPSocket>& socket, int operation);
  // Takes the socket out of the readiness set and drains it at the next
  // grid instant; then again, or back into the set once a drain finds
  // nothing.
  void _poll(const std::shared_ptr<UDPSocket>& socket);

  const std::chrono::microseconds tick_;
  const std::chrono::steady_clock::time_point origin_;
  std::mutex mutex_;
  // One thread runs the context: it needs no wake-ups of other threads.
  boost::asio::io_context context_{1};
  // The readiness set (an epoll instance of our own, which the context
  // watches): every socket the service listens to, level-triggered.
  // Destroyed (and closed) before the context.
  boost::asio::posix::stream_descriptor readiness_;
  std::unique_ptr<WorkGuard> work_;
  std::thread thread_;
  std::vector<std::weak_ptr<UDPSocket>> sockets_;  // under mutex_
};

}  // namespace basis::net
