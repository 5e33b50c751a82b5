#include "basis/net/NAT64Adapter.h"

#include <algorithm>
#include <cstring>

#include "basis/net/Address.h"

namespace basis::net {

namespace ip = boost::asio::ip;

NAT64Adapter::NAT64Adapter(std::shared_ptr<UDPSender> sender, const NAT64Prefix& prefix)
    : prefix_(prefix), socket_(std::move(sender)) {}

ip::udp::endpoint NAT64Adapter::ToNAT64(const NAT64Prefix& prefix,
                                        const ip::udp::endpoint& endpoint) {
  if (!endpoint.address().is_v4()) return endpoint;
  ip::address_v6::bytes_type bytes;
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  const auto v4 = endpoint.address().to_v4().to_bytes();  // network order
  std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
  return {ip::address_v6(bytes, 0), endpoint.port()};
}

ip::udp::endpoint NAT64Adapter::FromNAT64(const NAT64Prefix& prefix,
                                          const ip::udp::endpoint& endpoint) {
  if (!endpoint.address().is_v6()) return endpoint;
  const auto bytes = endpoint.address().to_v6().to_bytes();
  if (!std::equal(prefix.begin(), prefix.end(), bytes.begin())) return endpoint;
  ip::address_v4::bytes_type v4;
  std::copy(bytes.begin() + 12, bytes.end(), v4.begin());
  return {ip::address_v4(v4), endpoint.port()};
}

bool NAT64Adapter::send(const ip::udp::endpoint& destination, const uint8_t* data, size_t length) {
  return socket_->send(ToNAT64(prefix_, destination), data, length);
}

size_t NAT64Adapter::sendBatch(const OutgoingDatagram* datagrams, size_t count) {
  constexpr size_t kPiece = 32;
  OutgoingDatagram mapped[kPiece];
  size_t sent = 0;
  for (size_t first = 0; first < count; first += kPiece) {
    const size_t n = std::min(kPiece, count - first);
    for (size_t i = 0; i < n; ++i) {
      mapped[i] = datagrams[first + i];
      mapped[i].destination = ToNAT64(prefix_, mapped[i].destination);
    }
    sent += socket_->sendBatch(mapped, n);
  }
  return sent;
}

void NAT64Adapter::onReceive(const ip::udp::endpoint& sender, const uint8_t* data, size_t length) {
  std::shared_ptr<UDPReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver = receiver_.lock();
  }
  if (!receiver) return;
  receiver->onReceive(FromNAT64(prefix_, sender), data, length);
}

void NAT64Adapter::setReceiver(std::weak_ptr<UDPReceiver> receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_ = std::move(receiver);
}

std::optional<NAT64Prefix> DiscoverNAT64Prefix() {
  const auto addresses = ResolveHost("ipv4only.arpa", true);
  if (addresses.empty()) return std::nullopt;
  const auto bytes = addresses.front().to_v6().to_bytes();
  NAT64Prefix prefix;
  std::copy(bytes.begin(), bytes.begin() + 12, prefix.begin());
  return prefix;
}

}  // namespace basis::net
