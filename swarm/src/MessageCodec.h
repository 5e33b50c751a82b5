#pragma once
// Helpers shared by the message codecs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "WireBytes.h"
#include "p2p/Messages.h"

namespace p2p::wire {

inline size_t EndpointSize(AddressFamily family) { return EncodedEndpoint::sizeOf(family); }

// Makes `out` a zero-filled datagram of `size` bytes with its type byte set.
inline uint8_t* Start(std::vector<uint8_t>& out, MessageType type, size_t size) {
  out.assign(size, 0);
  out[0] = type;
  return out.data();
}

inline bool Fail(std::vector<uint8_t>& out) {
  out.clear();
  return false;
}

inline bool PutEndpoint(uint8_t* p, const Endpoint& endpoint, AddressFamily family) {
  return EncodedEndpoint::write(endpoint, family, p);
}

// The datagram has `type` and at least the type's minimum length.
inline bool HasHead(const uint8_t* data, size_t length, MessageType type, AddressFamily family) {
  return length >= MinimumLength(type, family) && length > 0 && data[0] == type;
}

inline bool HasVersion(const uint8_t* p) { return ReadU32(p) == kProtocolVersion; }
inline bool IsClub(uint8_t club) { return club < kClubCount; }

// Reads `count` consecutive endpoints; the caller has checked they fit.
inline void ReadEndpoints(const uint8_t* p, size_t count, AddressFamily family, EndpointList& out) {
  const size_t e = EndpointSize(family);
  out.clear();
  out.reserve(count);
  for (size_t i = 0; i < count; ++i, p += e) out.push_back(EncodedEndpoint::read(p, family));
}

}  // namespace p2p::wire
