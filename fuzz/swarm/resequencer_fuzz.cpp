// The resequencer on arbitrary chunk data and arrival orders. Input: records
// of [sequence offset: 1 byte][control: 1 byte][size: 1 byte][data]; the
// offset is added to 28, so numbers repeat, arrive out of order and leave
// gaps; control bit 0 runs a delivery step after the add, bit 1 enters
// desperate mode, bit 2 asks for holdings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/Resequencer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::Resequencer r;
  size_t delivered = 0;
  size_t i = 0;
  while (i + 3 <= size) {
    const uint32_t sequence = 28u + data[i];
    const uint8_t control = data[i + 1];
    size_t n = data[i + 2];
    i += 3;
    if (n > size - i) n = size - i;
    r.add(sequence, data + i, n);
    i += n;
    if (control & 2) r.setDesperate();
    if (control & 1) {
      p2p::Resequencer::Result result = r.process();
      for (const std::string& m : result.messages) delivered += m.size();
      if (result.skipped > p2p::Resequencer::kAllClubs) __builtin_trap();
    }
    if (control & 4) {
      p2p::Resequencer::Holdings h = r.holdings(control >> 5);
      for (size_t k = 1; k < h.held.size(); ++k)
        if (h.held[k - 1] >= h.held[k]) __builtin_trap();
    }
  }
  r.process();
  // Delivered message bytes never exceed the chunk bytes given.
  if (delivered > size) __builtin_trap();
  return 0;
}
