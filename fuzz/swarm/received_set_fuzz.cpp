// Decodes a received set; every set that decodes must encode back to a set
// that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "basis/log/Log.h"
#include "p2p/ReceivedSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basis::log::gLevel.store(4);
  // A copy of exactly `size` bytes, so that reads past the end are caught.
  const std::vector<uint8_t> input(data, data + size);
  const p2p::ReceivedSet set = p2p::DecodeReceivedSet(input.data(), input.size());
  if (set.numbers.size() > p2p::kMaxReceivedSetBits) std::abort();
  if (!set.numbers.empty() && set.numbers.front() <= set.base) return 0;  // wrapped past 2^32
  std::vector<uint8_t> encoded;
  p2p::EncodeReceivedSet(set.numbers, set.base, encoded);
  if (!(p2p::DecodeReceivedSet(encoded.data(), encoded.size()) == set)) std::abort();
  return 0;
}
