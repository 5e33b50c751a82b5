#pragma once
// Endpoints as they travel in swarm messages: 6 bytes for IPv4 (address,
// port), 18 bytes for IPv6 (address, port), both big-endian.
#include <boost/asio/ip/udp.hpp>
#include <array>
#include <cstddef>
#include <cstdint>

namespace p2p {

using Endpoint = boost::asio::ip::udp::endpoint;

// The two forms of every message; they differ only in the endpoint size.
enum class AddressFamily : uint8_t { kV4, kV6 };

// The form a datagram to or from `endpoint` uses.
inline AddressFamily FamilyOf(const Endpoint& endpoint) {
  return endpoint.address().is_v4() ? AddressFamily::kV4 : AddressFamily::kV6;
}

class EncodedEndpoint {
 public:
  static constexpr size_t kV4Size = 6;
  static constexpr size_t kV6Size = 18;
  static constexpr size_t sizeOf(AddressFamily family) {
    return family == AddressFamily::kV4 ? kV4Size : kV6Size;
  }

  // Writes `endpoint` in `family`'s form to `out` (which must hold
  // sizeOf(family) bytes). An unspecified address (0.0.0.0 or ::) of either
  // family writes an all-zero address. A specified address of the other
  // family cannot be written: returns false and leaves `out` untouched.
  static bool write(const Endpoint& endpoint, AddressFamily family, uint8_t* out);

  // Reads an endpoint of `family`'s form from `in` (sizeOf(family) bytes). An
  // IPv6 result has scope id 0.
  static Endpoint read(const uint8_t* in, AddressFamily family);
};

// Hash of endpoints for the Peer's unordered containers: the raw socket
// address bytes (16 for IPv4, 28 for IPv6), each folded in with the
// hash_combine step over the byte's 64-bit FNV-1a hash.
struct EndpointHash {
  size_t operator()(const Endpoint& endpoint) const;
};

}  // namespace p2p
