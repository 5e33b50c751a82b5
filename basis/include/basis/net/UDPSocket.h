#pragma once
// A datagram socket of a UDP service: sends from any thread; on the service
// thread it drains every datagram that has arrived and hands each one to its
// receiver.
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "basis/log/RepeatReport.h"
#include "basis/net/UDPReceiver.h"
#include "basis/net/UDPSender.h"

namespace basis::net {

class UDPService;

class UDPSocket : public UDPSender {
 public:
  // Largest datagram handed to a receiver; longer ones are cut to this size.
  static constexpr size_t kReceiveBufferSize = 4096;
  // Datagrams read with one system call while draining.
  static constexpr size_t kReceiveBatch = 16;
  // Datagrams handed to the system with one call by sendBatch.
  static constexpr size_t kSendBatch = 32;
  // Payloads above these sizes do not fit one Ethernet frame unfragmented.
  static constexpr size_t kMaxIPv4Payload = 1472;
  static constexpr size_t kMaxIPv6Payload = 1452;

  // Opens a non-blocking socket of the family for the service running
  // `context` (IPv6 sockets are IPv6-only). Throws
  // boost::system::system_error when that fails. Sockets are made by
  // UDPService::createSocket, which also binds and arms them. The socket is
  // a plain system socket, not one of the context's I/O objects: the service
  // watches it with its own readiness set, so that a socket it does not want
  // to hear from wakes nobody.
  UDPSocket(boost::asio::io_context& context, bool ipv6, std::weak_ptr<UDPReceiver> receiver);
  ~UDPSocket() override;

  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Binds the any-address of the socket's family, or the address `interface`
  // resolves to, and `port` (0: chosen by the system). Logs and returns false
  // on failure.
  bool bind(uint16_t port);
  bool bind(const char* interface, uint16_t port);

  // Sends one datagram without blocking. False when the socket is closed
  // (silently) or the system did not take the whole datagram (logged). A
  // refused datagram is logged as an ERROR at most once per second per
  // socket: the first at once, and each later line says how many refusals
  // went unlogged since the previous one (a peer told to send to addresses
  // that do not exist would otherwise write a line per datagram).
  bool send(const boost::asio::ip::udp::endpoint& destination, const uint8_t* data,
            size_t length) override;
  // Sends the datagrams in order with sendmmsg, up to kSendBatch per call,
  // without blocking. Each datagram is offered to the system once: one it
  // refuses (a full buffer included) is logged as `send` logs it and
  // dropped, and the rest still go. Returns how many the system took; 0 when
  // the socket is closed.
  size_t sendBatch(const OutgoingDatagram* datagrams, size_t count) override;

  // Replaces the receiver; an empty pointer makes the socket drop what arrives.
  void setReceiver(std::weak_ptr<UDPReceiver> receiver);

  // Running totals of payload bytes.
  uint64_t sentBytes() const { return sentBytes_.load(); }
  uint64_t receivedBytes() const { return receivedBytes_.load(); }

  // Drops the receiver and sets both counters to 0.
  void clear();

  // Closes the socket and frees its port. The close runs on the service
  // thread, which may be waiting on the socket; until then the pending wait
  // keeps the socket alive. Sends fail from then on.
  void close();

  bool isIPv6() const { return ipv6_; }
  // False once the socket's service has closed it (the service is gone).
  bool isOpen() const;
  // The bound local endpoint; port 0 when unbound or closed.
  boost::asio::ip::udp::endpoint localEndpoint() const;

 private:
  friend class UDPService;

  bool _bind(const char* host, uint16_t port);  // socket mutex held
  bool _bindMulticast(const boost::asio::ip::address& group, uint16_t port);
  // Service thread only; returns how many datagrams it read.
  size_t _drain();
  void _close();
  // Logs a refused send within the rate of sendErrors_ (mutex_ held).
  void _sendFailed(int error);

  mutable std::mutex mutex_;
  // The service's context; used (to post the close) only while the socket is
  // open, and the service closes every socket before its context goes.
  boost::asio::io_context& context_;
  int fd_ = -1;  // -1 once closed
  const bool ipv6_;
  std::weak_ptr<UDPReceiver> receiver_;
  // Room for one batch of received datagrams; made on the first drain, used
  // by the service thread only.
  struct ReceiveBatch {
    mmsghdr headers[kReceiveBatch];
    iovec iov[kReceiveBatch];
    sockaddr_storage senders[kReceiveBatch];
    uint8_t buffers[kReceiveBatch][kReceiveBufferSize];
  };
  std::unique_ptr<ReceiveBatch> batch_;
  // The reference the service's readiness set holds while it listens to the
  // socket (under mutex_); dropped by the close.
  std::shared_ptr<UDPSocket> watched_;
  log::RepeatReport sendErrors_;  // under mutex_
  std::atomic<uint64_t> sentBytes_{0};
  std::atomic<uint64_t> receivedBytes_{0};
};

// The loop of UDPSocket::sendBatch over `call`, which behaves like sendmmsg
// on the first `n` of the headers it is given: it returns how many went (the
// kernel's msg_len set on each) or -1 with errno. After a short count the
// call is repeated from the first datagram not sent, whose error the short
// count does not tell; a datagram that the call then fails on is reported to
// `failed` (index, errno) and skipped. So each datagram is offered once and
// none is sent twice. Returns how many went.
size_t SendEachOnce(mmsghdr* headers, size_t count,
                    const std::function<int(mmsghdr* headers, unsigned n)>& call,
                    const std::function<void(size_t index, int error)>& failed);

// Converts a system socket address: IPv4 with length 16 or IPv6 with length
// 28 (scope id kept); anything else gives 0.0.0.0 port 0.
boost::asio::ip::udp::endpoint ToEndpoint(const struct sockaddr* address, int length);

// Fills `storage` (zeroed first) with the endpoint's socket address and sets
// `length` to 16 (IPv4) or 28 (IPv6). The scope id is in host byte order, as
// the system's socket address holds it.
void ToSockaddr(const boost::asio::ip::udp::endpoint& endpoint, struct sockaddr_storage* storage,
                int* length);

}  // namespace basis::net
