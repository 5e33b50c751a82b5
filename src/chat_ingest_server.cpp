#include "varno/chat_ingest_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "basis/log/Log.h"
#include "varno/chat_frame.hpp"

using basis::log::kDebug;
using basis::log::kError;

namespace {

// Keep-alive finds peers that vanished without closing; a socket that does
// not take the options is served all the same.
void chat_ingest_keep_alive(int fd) {
  const int on = 1;
  const int idle = ChatIngestConnection::kKeepAliveIdleSeconds;
  const int interval = ChatIngestConnection::kKeepAliveIntervalSeconds;
  const int probes = ChatIngestConnection::kKeepAliveProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// The peer's address; the unspecified address when it cannot be read. An
// IPv4 peer of an IPv6 socket counts as its IPv4 address.
boost::asio::ip::address chat_ingest_peer(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    return boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    boost::asio::ip::address_v6::bytes_type bytes;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = v6->sin6_addr.s6_addr[i];
    const boost::asio::ip::address_v6 address(bytes);
    if (address.is_v4_mapped())
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address);
    return address;
  }
  return {};
}

}  // namespace

ChatIngestConnection::ChatIngestConnection(int socket, live::ChatReceiverInterface* receiver)
    : socket_(socket), receiver_(receiver) {
  chat_ingest_keep_alive(socket);
}

ChatIngestConnection::ChatIngestConnection(int socket, chat_ingest_host* host)
    : socket_(socket), host_(host) {
  chat_ingest_keep_alive(socket);
}

ChatIngestConnection::~ChatIngestConnection() = default;

void ChatIngestConnection::cancel() {
  BASIS_LOG(kDebug, "Chat ingest connection cancelled");
  cancelled_.exchange(true);
  socket_.shutdown();
}

bool ChatIngestConnection::deliver(uint64_t id, live::proto::ChatMessage& message) {
  // Only the streamer's block list may hide a message, whatever the viewer sent.
  message.set_visible(true);
  BASIS_LOG(kDebug, "Received message from {} : {}", message.username(), message.message());
  if (host_) return host_->chat_line_received(id, message);
  receiver_->receiveChatMessage(message);
  return true;
}

void ChatIngestConnection::run() {
  if (cancelled_.load()) return;
  uint64_t id = 0;
  if (host_) {
    id = host_->chat_connection_opened(shared_from_this(), chat_ingest_peer(socket_.fd()));
    if (id == 0) {
      socket_.close();
      return;
    }
  }
  try {
    read_loop(id);
  } catch (...) {
    if (host_) host_->chat_connection_closed(id);
    throw;
  }
  if (host_) host_->chat_connection_closed(id);
}

void ChatIngestConnection::read_loop(uint64_t id) {
  using clock = std::chrono::steady_clock;
  const int fd = socket_.fd();
  chat_frame_decoder decoder;
  std::vector<live::proto::ChatMessage> messages;
  std::optional<clock::time_point> frame_began;
  uint8_t buffer[4096];
  for (;;) {
    // The socket stays open until the object goes when cancelled here.
    if (cancelled_.load()) return;
    if (frame_began && clock::now() - *frame_began > std::chrono::seconds(kPartialFrameSeconds)) {
      BASIS_LOG(kDebug, "chat connection held a frame unfinished for {} s; {} bytes dropped",
                kPartialFrameSeconds, decoder.buffered());
      break;
    }
    pollfd poller{fd, POLLIN, 0};
    const int ready = ::poll(&poller, 1, kReadSliceMilliseconds);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      BASIS_LOG(kError, "error waiting on chat socket (errno = {})", errno);
      break;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) {
      if (cancelled_.load()) return;  // woken by the shutdown of `cancel`
      const int error = got < 0 ? errno : 0;
      if (decoder.inside_frame()) {
        BASIS_LOG(kDebug, "chat connection ended inside a frame, {} bytes dropped (errno = {})",
                  decoder.buffered(), error);
      } else {
        BASIS_LOG(kDebug, "Error receiving data {}", error);
      }
      break;
    }
    const bool valid = decoder.feed(buffer, size_t(got), &messages);
    // The deadline runs from the first byte of the frame now unfinished.
    if (!decoder.inside_frame())
      frame_began.reset();
    else if (!frame_began || !messages.empty())
      frame_began = clock::now();
    bool keep = true;
    for (auto& message : messages) {
      if (!keep) break;
      keep = deliver(id, message);
    }
    messages.clear();
    if (!keep) {
      BASIS_LOG(kDebug, "chat connection ended by the chat server");
      break;
    }
    if (!valid) {
      BASIS_LOG(kDebug, "chat connection refused a frame: {}", decoder.error());
      break;
    }
  }
  socket_.close();
}
