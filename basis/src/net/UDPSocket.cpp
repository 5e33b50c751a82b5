#include "basis/net/UDPSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstring>
#include <exception>

#include "basis/Time.h"
#include "basis/log/Log.h"

namespace basis::net {

namespace ip = boost::asio::ip;

namespace {

boost::system::error_code LastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

bool SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

UDPSocket::UDPSocket(boost::asio::io_context& context, bool ipv6,
                     std::weak_ptr<UDPReceiver> receiver)
    : context_(context), ipv6_(ipv6), receiver_(std::move(receiver)) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw boost::system::system_error(LastError(), "udp socket open");
  if (ipv6 && !SetIntOption(fd_, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
    const auto error = LastError();
    ::close(fd_);
    fd_ = -1;
    throw boost::system::system_error(error, "udp socket ipv6 only");
  }
}

UDPSocket::~UDPSocket() {
  if (const uint64_t unlogged = sendErrors_.unlogged(); unlogged > 0)
    BASIS_LOG(log::kError, "udp socket send error: {} more since the previous report", unlogged);
  clear();
  _close();
}

void UDPSocket::_sendFailed(int error) {
  const std::optional<uint64_t> unlogged = sendErrors_.occurred(PerformanceCounterNanos());
  if (!unlogged) return;
  if (*unlogged == 0) {
    BASIS_LOG(log::kError, "udp socket send error (errno = {})", error);
  } else {
    BASIS_LOG(log::kError,
              "udp socket send error (errno = {}), and {} more since the previous report", error,
              *unlogged);
  }
}

bool UDPSocket::bind(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  return _bind(nullptr, port);
}

bool UDPSocket::bind(const char* interface, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  return _bind(interface, port);
}

bool UDPSocket::_bind(const char* host, uint16_t port) {
  if (fd_ < 0) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = ipv6_ ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;  // one result per address, not one per socket type
  hints.ai_flags = host == nullptr ? AI_PASSIVE : 0;
  char service[8];
  std::snprintf(service, sizeof service, "%hu", port);
  addrinfo* results = nullptr;
  if (::getaddrinfo(host, service, &hints, &results) != 0) {
    BASIS_LOG(log::kError, "error interpreting socket interface");
    return false;
  }
  bool bound = false;
  for (addrinfo* result = results; result != nullptr && !bound; result = result->ai_next) {
    const int length = result->ai_family == AF_INET ? 16 : 28;
    sockaddr_storage address;
    int addressLength = 0;
    ToSockaddr(ToEndpoint(result->ai_addr, length), &address, &addressLength);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), socklen_t(addressLength)) == 0) {
      bound = true;
      break;
    }
    const boost::system::error_code error = LastError();
    char text[1024];
    const char* shown = "Unknown AF";
    if (result->ai_family == AF_INET) {
      shown = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text,
                          sizeof text);
    } else if (result->ai_family == AF_INET6) {
      shown = ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_addr,
                          text, sizeof text);
    }
    BASIS_LOG(log::kError, "error binding udp socket to {} (errno = {})",
              shown ? shown : "Unknown AF", error.value());
  }
  ::freeaddrinfo(results);
  return bound;
}

bool UDPSocket::_bindMulticast(const boost::asio::ip::address& group, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  boost::system::error_code error;
  sockaddr_storage address;
  int addressLength = 0;
  ToSockaddr(ip::udp::endpoint(group, port), &address, &addressLength);
  if (!SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1) ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), socklen_t(addressLength)) != 0)
    error = LastError();
  if (error) {
    BASIS_LOG(log::kError, "error binding udp socket to {} (errno = {})", group.to_string(),
              error.value());
    return false;
  }
  // Joined on the system's choice of interface, with our own datagrams
  // looped back to the group's other sockets on this host.
  bool joined;
  if (group.is_v4()) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group.to_v4().to_uint());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    joined = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 &&
             SetIntOption(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  } else {
    ipv6_mreq request{};
    const auto bytes = group.to_v6().to_bytes();
    std::memcpy(request.ipv6mr_multiaddr.s6_addr, bytes.data(), 16);
    request.ipv6mr_interface = group.to_v6().scope_id();
    joined = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0 &&
             SetIntOption(fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  }
  if (!joined) error = LastError();
  if (error) {
    BASIS_LOG(log::kError, "error joining multicast group {} ({})", group.to_string(), error);
    return false;
  }
  return true;
}

bool UDPSocket::send(const boost::asio::ip::udp::endpoint& destination, const uint8_t* data,
                     size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  sockaddr_storage address;
  int addressLength = 0;
  ToSockaddr(destination, &address, &addressLength);
  const ssize_t count = ::sendto(fd_, data, length, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&address), socklen_t(addressLength));
  const boost::system::error_code error = count < 0 ? LastError() : boost::system::error_code();
  const int32_t sent = error ? 0 : static_cast<int32_t>(count);
  if (error) {
    _sendFailed(error.value());
  } else if (static_cast<size_t>(sent) != length) {
    BASIS_LOG(log::kWarning, "udp socket sent != length ({} != {})", sent, length);
  }
  const size_t limit = destination.address().is_v4() ? kMaxIPv4Payload : kMaxIPv6Payload;
  if (sent > 0 && static_cast<size_t>(sent) > limit) {
    BASIS_LOG(log::kWarning, "udp socket sent {} bytes, which is over the max udp payload size",
              sent);
  }
  sentBytes_.fetch_add(static_cast<uint64_t>(sent));
  return !error && static_cast<size_t>(sent) == length;
}

size_t UDPSocket::sendBatch(const OutgoingDatagram* datagrams, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return 0;
  const int fd = fd_;
  const auto call = [fd](mmsghdr* headers, unsigned n) {
    return ::sendmmsg(fd, headers, n, MSG_DONTWAIT);
  };
  size_t total = 0;
  for (size_t first = 0; first < count; first += kSendBatch) {
    const size_t n = std::min(kSendBatch, count - first);
    const OutgoingDatagram* batch = datagrams + first;
    mmsghdr headers[kSendBatch];
    iovec iov[kSendBatch];
    sockaddr_storage destinations[kSendBatch];
    bool refused[kSendBatch] = {};
    for (size_t i = 0; i < n; ++i) {
      int addressLength = 0;
      ToSockaddr(batch[i].destination, &destinations[i], &addressLength);
      iov[i].iov_base = const_cast<uint8_t*>(batch[i].data);
      iov[i].iov_len = batch[i].length;
      std::memset(&headers[i], 0, sizeof headers[i]);
      headers[i].msg_hdr.msg_name = &destinations[i];
      headers[i].msg_hdr.msg_namelen = socklen_t(addressLength);
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    total += SendEachOnce(headers, n, call, [this, &refused](size_t index, int error) {
      refused[index] = true;
      _sendFailed(error);
    });
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      if (refused[i]) continue;
      const size_t sent = headers[i].msg_len;
      if (sent != batch[i].length)
        BASIS_LOG(log::kWarning, "udp socket sent != length ({} != {})", sent, batch[i].length);
      const size_t limit =
          batch[i].destination.address().is_v4() ? kMaxIPv4Payload : kMaxIPv6Payload;
      if (sent > limit) {
        BASIS_LOG(log::kWarning, "udp socket sent {} bytes, which is over the max udp payload size",
                  sent);
      }
      bytes += sent;
    }
    sentBytes_.fetch_add(bytes);
  }
  return total;
}

void UDPSocket::setReceiver(std::weak_ptr<UDPReceiver> receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_ = std::move(receiver);
}

void UDPSocket::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_.reset();
  sentBytes_.exchange(0);
  receivedBytes_.exchange(0);
}

void UDPSocket::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  // While the service runs, its readiness set or its next drain holds a
  // reference to this socket until the socket is closed, so `this` is alive
  // when the posted close runs; a service that stops first drops the call
  // unrun.
  boost::asio::post(context_, [this] { _close(); });
}

bool UDPSocket::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

boost::asio::ip::udp::endpoint UDPSocket::localEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return {};
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return ToEndpoint(reinterpret_cast<sockaddr*>(&address), int(length));
}

size_t UDPSocket::_drain() {
  // Reads what is queued in batches of up to kReceiveBatch datagrams. A batch
  // that comes back short means the queue was empty at that moment: the drain
  // ends without another (empty) read, and a datagram that arrives later
  // wakes the next readiness wait.
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  size_t read = 0;
  for (;;) {
    lock.lock();
    if (fd_ < 0) return read;
    if (!batch_) batch_ = std::make_unique<ReceiveBatch>();
    ReceiveBatch& b = *batch_;
    for (size_t i = 0; i < kReceiveBatch; ++i) {
      b.iov[i].iov_base = b.buffers[i];
      b.iov[i].iov_len = kReceiveBufferSize;
      std::memset(&b.headers[i], 0, sizeof b.headers[i]);
      b.headers[i].msg_hdr.msg_iov = &b.iov[i];
      b.headers[i].msg_hdr.msg_iovlen = 1;
      b.headers[i].msg_hdr.msg_name = &b.senders[i];
      b.headers[i].msg_hdr.msg_namelen = sizeof b.senders[i];
    }
    const int count =
        ::recvmmsg(fd_, b.headers, kReceiveBatch, MSG_DONTWAIT, nullptr);
    // Nothing pending and a receive error both end this drain; the next
    // readiness wait takes over.
    if (count <= 0) return read;
    read += size_t(count);
    std::shared_ptr<UDPReceiver> receiver = receiver_.lock();
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += b.headers[i].msg_len;
    receivedBytes_.fetch_add(bytes);
    // The batch stays valid while the lock is released: only this thread
    // (the service's) reads into it.
    lock.unlock();
    for (int i = 0; i < count; ++i) {
      const size_t length = b.headers[i].msg_len;
      // An empty datagram is dropped, as is a truncated one's excess.
      if (length == 0 || !receiver) continue;
      // A receiver's exception costs its own datagram only, not the rest of
      // the batch.
      try {
        receiver->onReceive(ToEndpoint(reinterpret_cast<const sockaddr*>(&b.senders[i]),
                                       int(b.headers[i].msg_hdr.msg_namelen)),
                            b.buffers[i], std::min<size_t>(length, kReceiveBufferSize));
      } catch (const std::exception& e) {
        BASIS_LOG(log::kError, "exception in udp service thread: {}", e.what());
      } catch (...) {
        BASIS_LOG(log::kError, "unknown exception in udp service thread");
      }
    }
    if (size_t(count) < kReceiveBatch) return read;
  }
}

void UDPSocket::_close() {
  // The readiness set's reference goes after the lock is released: it may be
  // the last one.
  std::shared_ptr<UDPSocket> watched;
  std::lock_guard<std::mutex> lock(mutex_);
  watched.swap(watched_);
  if (fd_ < 0) return;
  // Closing the descriptor also takes it out of the service's readiness set.
  ::close(fd_);
  fd_ = -1;
}

size_t SendEachOnce(mmsghdr* headers, size_t count,
                    const std::function<int(mmsghdr* headers, unsigned n)>& call,
                    const std::function<void(size_t index, int error)>& failed) {
  size_t next = 0, sent = 0;
  while (next < count) {
    errno = 0;
    const int result = call(headers + next, unsigned(count - next));
    if (result > 0) {
      const size_t went = std::min(size_t(result), count - next);
      sent += went;
      next += went;
    } else {
      // The first datagram offered was refused (0 would mean the same and
      // must not loop).
      failed(next, result < 0 ? errno : 0);
      ++next;
    }
  }
  return sent;
}

boost::asio::ip::udp::endpoint ToEndpoint(const struct sockaddr* address, int length) {
  if (address != nullptr && address->sa_family == AF_INET && length == 16) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return {boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
  }
  if (address != nullptr && address->sa_family == AF_INET6 && length == 28) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
    return {boost::asio::ip::address_v6(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port)};
  }
  return {boost::asio::ip::address_v4::any(), 0};
}

void ToSockaddr(const boost::asio::ip::udp::endpoint& endpoint, struct sockaddr_storage* storage,
                int* length) {
  std::memset(storage, 0, sizeof *storage);
  if (endpoint.address().is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port());
    in->sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    *length = 16;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
    const auto v6 = endpoint.address().to_v6();
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port());
    const auto bytes = v6.to_bytes();
    std::memcpy(in6->sin6_addr.s6_addr, bytes.data(), 16);
    in6->sin6_scope_id = v6.scope_id();
    *length = 28;
  }
}

}  // namespace basis::net
