#include "p2p/ReceivedSet.h"

#include <algorithm>
#include <exception>

#include "WireBytes.h"
#include "basis/Bits.h"
#include "basis/log/Log.h"
#include "p2p/SwarmHealth.h"

namespace p2p {
namespace {

// Appends bits most significant first; the unused end of the last byte is
// filled with 1-bits by finish().
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

  void put(bool bit) {
    if (used_ == 0) out_.push_back(0);
    if (bit) out_.back() = static_cast<uint8_t>(out_.back() | (0x80u >> used_));
    used_ = (used_ + 1) & 7;
  }
  // The low `count` bits of `value`, most significant first.
  void put(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) put(((value >> i) & 1) != 0);
  }
  // Elias omega: groups of binary digits, each giving the digit count minus
  // one of the next, ending in a 0-bit.
  void putEliasOmega(uint64_t n) {
    uint64_t groups[8];
    int count = 0;
    while (n > 1) {
      groups[count++] = n;
      n = static_cast<uint64_t>(BitLength(n) - 1);
    }
    while (count > 0) {
      const uint64_t group = groups[--count];
      put(group, BitLength(group));
    }
    put(false);
  }
  void finish() {
    if (used_ != 0) out_.back() = static_cast<uint8_t>(out_.back() | (0xFFu >> used_));
    used_ = 0;
  }

 private:
  static int BitLength(uint64_t v) {
    int n = 0;
    while (v != 0) {
      ++n;
      v >>= 1;
    }
    return n;
  }

  std::vector<uint8_t>& out_;
  int used_ = 0;
};

}  // namespace

uint64_t ReceivedSetBitLimit(uint32_t swarmBitrate) {
  if (swarmBitrate == 0) return 200;
  return uint64_t{swarmBitrate} * 5 / 9848;
}

size_t EncodeReceivedSet(const std::vector<uint32_t>& numbers, uint32_t base,
                         std::vector<uint8_t>& out) {
  // The base moves past every number it finds present.
  uint32_t a = base;
  for (uint32_t v : numbers) {
    if (v < a) continue;
    if (v != a) break;
    a += 6;
  }
  const size_t start = out.size();
  out.resize(start + 4);
  wire::WriteU32(out.data() + start, a);

  // Bit i stands for a + 6 (i + 1); walk the set bits in order and write
  // the runs between them. Trailing 0-bits are never written.
  BitWriter writer(out);
  uint64_t bits = 0;  // bits written so far
  bool first = true;
  uint64_t runStart = 0;  // first bit of the current run of ones
  for (uint32_t v : numbers) {
    if (v <= a || (v - a) % 6 != 0) continue;
    const uint64_t index = (uint64_t{v} - a) / 6 - 1;
    if (first) {
      writer.put(index == 0);
      if (index > 0) writer.putEliasOmega(index);  // leading zeros
      first = false;
      runStart = index;
      bits = index + 1;
      continue;
    }
    if (index == bits) {  // extends the run of ones
      ++bits;
      continue;
    }
    writer.putEliasOmega(bits - runStart);  // the ones
    writer.putEliasOmega(index - bits);     // the zeros up to this bit
    runStart = index;
    bits = index + 1;
  }
  if (!first) writer.putEliasOmega(bits - runStart);
  writer.finish();

  if (bits > ReceivedSetBitLimit(SwarmBitrate())) ReportMassivePayloads(bits);
  return static_cast<size_t>(bits);
}

ReceivedSet DecodeReceivedSet(const uint8_t* data, size_t length) {
  ReceivedSet set;
  if (length < 4) return set;
  set.base = wire::ReadU32(data);
  try {
    const std::vector<bool> bits =
        basis::DecodeRunLengthBitfield(data + 4, length - 4, kMaxReceivedSetBits);
    set.numbers.reserve(static_cast<size_t>(std::count(bits.begin(), bits.end(), true)));
    bool wrapped = false;
    for (size_t i = 0; i < bits.size(); ++i) {
      if (!bits[i]) continue;
      const uint32_t number = set.base + static_cast<uint32_t>(6 * (i + 1));
      if (!set.numbers.empty() && number < set.numbers.back()) wrapped = true;
      set.numbers.push_back(number);
    }
    if (wrapped) std::sort(set.numbers.begin(), set.numbers.end());
  } catch (const std::exception& e) {
    BASIS_LOG(basis::log::kError, "Error decoding payloads had: {}", e.what());
  } catch (...) {
    BASIS_LOG(basis::log::kError, "Error decoding payloads had!");
  }
  return set;
}

}  // namespace p2p
