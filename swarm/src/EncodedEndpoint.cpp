#include "p2p/EncodedEndpoint.h"

#include <cstring>

#include "WireBytes.h"

namespace p2p {

bool EncodedEndpoint::write(const Endpoint& endpoint, AddressFamily family, uint8_t* out) {
  const auto& address = endpoint.address();
  if (family == AddressFamily::kV4) {
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      std::memcpy(out, bytes.data(), 4);
    } else if (address.is_unspecified()) {
      std::memset(out, 0, 4);
    } else {
      return false;
    }
    wire::WriteU16(out + 4, endpoint.port());
    return true;
  }
  if (address.is_v6()) {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), 16);
  } else if (address.is_unspecified()) {
    std::memset(out, 0, 16);
  } else {
    return false;
  }
  wire::WriteU16(out + 16, endpoint.port());
  return true;
}

Endpoint EncodedEndpoint::read(const uint8_t* in, AddressFamily family) {
  if (family == AddressFamily::kV4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), in, 4);
    return Endpoint(boost::asio::ip::address_v4(bytes), wire::ReadU16(in + 4));
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), in, 16);
  return Endpoint(boost::asio::ip::address_v6(bytes, 0), wire::ReadU16(in + 16));
}

size_t EndpointHash::operator()(const Endpoint& endpoint) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(endpoint.data());
  const size_t size = endpoint.size();
  uint64_t hash = 0;
  for (size_t i = 0; i < size; ++i) {
    uint64_t fnv = 14695981039346656037ull;
    fnv ^= bytes[i];
    fnv *= 1099511628211ull;
    hash ^= fnv + 0x9e3779b9ull + (hash << 6) + (hash >> 2);
  }
  return static_cast<size_t>(hash);
}

}  // namespace p2p
