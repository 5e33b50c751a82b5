// Cost of decoding swarm datagrams: a Payload through the dispatcher (the
// path of every received chunk), the bare Payload decoder, and an Ack with a
// received set.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "p2p/Messages.h"
#include "p2p/PeerDispatcher.h"

namespace {

struct CountingHandler : p2p::PeerMessageHandler {
  uint64_t bytes = 0;
  void onPayload(const p2p::Endpoint&, const p2p::Payload& m) override {
    bytes += m.chunk.size + m.sequenceNumber;
  }
  void onAck(const p2p::Endpoint&, const p2p::Ack& m) override {
    bytes += m.receivedSet.numbers.size();
  }
};

template <typename F>
double NanosPerCall(uint64_t iterations, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < iterations; ++i) f(i);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() /
         static_cast<double>(iterations);
}

}  // namespace

int main() {
  constexpr uint64_t kIterations = 5'000'000;
  std::vector<uint8_t> chunk(1152, 0x5A);  // a typical chunk
  std::vector<uint8_t> payload;
  p2p::Encode(p2p::Payload{123456, 77, 9, p2p::ByteView{chunk.data(), chunk.size()}},
              p2p::AddressFamily::kV4, payload);

  CountingHandler handler;
  p2p::PeerDispatcher dispatcher(&handler, nullptr);
  const uint8_t endRestricted = p2p::kJoinSwarmResponse;
  const p2p::Endpoint from(boost::asio::ip::make_address_v4("198.51.100.1"), 4000);
  dispatcher.decode(from, &endRestricted, 1);

  const double viaDispatcher = NanosPerCall(
      kIterations, [&](uint64_t) { dispatcher.decode(from, payload.data(), payload.size()); });
  const double bare = NanosPerCall(kIterations, [&](uint64_t) {
    p2p::Payload m;
    p2p::Decode(payload.data(), payload.size(), p2p::AddressFamily::kV4, m);
    handler.bytes += m.connectionId;
  });

  std::vector<uint32_t> held;
  for (uint32_t n = 36; n < 36 + 6 * 120; n += 6)
    if (n % 5 != 0) held.push_back(n);
  std::vector<uint8_t> ack;
  p2p::Encode(p2p::Ack{77, 9, {}, p2p::ReceivedSet{30, held}}, p2p::AddressFamily::kV4, ack);
  const double ackDecode = NanosPerCall(
      kIterations / 10, [&](uint64_t) { dispatcher.decode(from, ack.data(), ack.size()); });

  std::printf("Payload datagram (%zu bytes) through PeerDispatcher::decode: %.1f ns per decode\n",
              payload.size(), viaDispatcher);
  std::printf("Payload datagram, bare decoder:                           %.1f ns per decode\n",
              bare);
  std::printf("Ack datagram (%zu bytes, %zu numbers) through the dispatcher: %.1f ns per decode\n",
              ack.size(), held.size(), ackDecode);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(handler.bytes));
  return 0;
}
