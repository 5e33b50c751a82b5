// Reads a misc dictionary; one that reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p/MiscDictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  p2p::MiscDictionary dictionary;
  const size_t taken = p2p::DecodeMiscDictionary(input.data(), input.size(), dictionary);
  if (taken > size) std::abort();
  p2p::MiscValue value;
  if (p2p::DecodeMiscValue(input.data(), input.size(), value) > size) std::abort();
  if (taken == 0) return 0;
  const std::string encoded = p2p::EncodeMiscDictionary(dictionary);
  p2p::MiscDictionary again;
  const auto* bytes = reinterpret_cast<const uint8_t*>(encoded.data());
  if (p2p::DecodeMiscDictionary(bytes, encoded.size(), again) != encoded.size()) std::abort();
  if (!(again == dictionary)) std::abort();
  return 0;
}
