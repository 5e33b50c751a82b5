// The pacer on arbitrary operation streams, with received sets and counters
// as hostile peers could send them. Input: records of
// [op: 1 byte][a: 1 byte][b: 1 byte][n: 1 byte][n bytes]. The bytes are a
// chunk (op 0) or a wire-coded received set (ops 1 to 3). After every step
// the running queue total must match the queues, and queues stay sorted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/Pacer.h"
#include "p2p/ReceivedSet.h"

namespace {

class FuzzClock : public p2p::Clock {
 public:
  std::chrono::microseconds now() const override { return now_; }
  void advance(int64_t us) { now_ += std::chrono::microseconds(us); }

 private:
  std::chrono::microseconds now_{1'000'000};
};

constexpr uint32_t kIds = 8;

const p2p::SessionTag kTags[3] = {{0, 0, 0, 1, 0, 0}, {0, 0, 0, 2, 0, 0}, {0, 0, 0, 3, 0, 0}};

void Check(const p2p::Pacer& pacer) {
  uint64_t total = 0;
  for (int c = 0; c < p2p::kClubCount; ++c) {
    for (uint32_t id = 0; id < kIds; ++id) {
      std::vector<uint32_t> queue = pacer.queueOf(c, id);
      for (size_t k = 1; k < queue.size(); ++k)
        if (queue[k - 1] >= queue[k]) __builtin_trap();
      total += queue.size();
    }
    p2p::PacerHoldings h = pacer.holdings(c);
    for (size_t k = 1; k < h.held.size(); ++k)
      if (h.held[k - 1] >= h.held[k]) __builtin_trap();
  }
  if (total != pacer.queued()) __builtin_trap();
  if (pacer.connectionCount() > p2p::kClubCount * kIds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto clock = std::make_shared<FuzzClock>();
  p2p::Pacer pacer(clock, 5'000'000);
  pacer.setSession(kTags[1]);
  boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 9);
  size_t i = 0;
  while (i + 4 <= size) {
    const uint8_t op = data[i], a = data[i + 1], b = data[i + 2];
    size_t n = data[i + 3];
    i += 4;
    if (n > size - i) n = size - i;
    const uint8_t* bytes = data + i;
    i += n;
    const p2p::SessionTag& tag = kTags[(b >> 2) % 3];
    switch (op % 10) {
      case 0:
        pacer.addPayload(kTags[1], 30u + a + 256u * (b & 3), (b >> 2) * 10.0,
                         p2p::ByteView{bytes, n});
        break;
      case 1: {
        p2p::ReceivedSet set = p2p::DecodeReceivedSet(bytes, n);
        // Mostly near the stream's numbers; sometimes anything at all.
        uint32_t next = (b & 2) ? set.base : 24u + set.base % 1100;
        pacer.addConnection(tag, endpoint, a % kIds, b & 1, next, std::move(set.numbers));
        break;
      }
      case 2: {
        p2p::ReceivedSet set = p2p::DecodeReceivedSet(bytes, n);
        if (!(a & 0x80)) set.base = 24u + set.base % 1100;
        pacer.acknowledge(tag, a % kIds, std::move(set), b);
        break;
      }
      case 3: {
        p2p::ReceivedSet set = p2p::DecodeReceivedSet(bytes, n);
        pacer.acknowledge(tag, a % 8, b % kIds, std::move(set.numbers), set.base, a);
        break;
      }
      case 4:
        pacer.removeConnection(a % 8, b % kIds);
        break;
      case 5: {
        uint64_t before = pacer.bytesSent();
        uint64_t chunkBytes = 0;
        pacer.takeSends(50'000, [&](const p2p::PaceSend& s) {
          if (s.chunk.size == 0 || s.chunk.data == nullptr) __builtin_trap();
          chunkBytes += s.chunk.size;
        });
        if (pacer.bytesSent() - before != chunkBytes) __builtin_trap();
        if (pacer.credit() > 1.0) __builtin_trap();
        break;
      }
      case 6:
        pacer.prune();
        break;
      case 7:
        pacer.staleConnections(600'000, 100'000);
        break;
      case 8:
        clock->advance(int64_t(a) * 256 * 100 + b * 100);
        break;
      case 9:
        pacer.setSession(tag);
        break;
    }
    Check(pacer);
  }
  pacer.uploadRate();
  pacer.drainTime();
  pacer.estimatedMemoryUsage();
  return 0;
}
