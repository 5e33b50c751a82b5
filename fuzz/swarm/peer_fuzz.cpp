// A viewer Peer on arbitrary datagrams, before and after joining: each record
// is a sender byte (bit 0: from the tracker; otherwise bits 1 to 7 pick one of
// 128 senders, some of them IPv6 and some sharing an address, so that the
// answers to strangers meet many endpoints), a length byte and the datagram.
// Virtual time moves 100 ms per record, so timers run too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

#include "p2p/ManualScheduler.h"
#include "p2p/Peer.h"
#include "p2p/crypto/Keys.h"

namespace {

class NullSender : public basis::net::UDPSender {
 public:
  bool send(const p2p::Endpoint&, const uint8_t*, size_t) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto scheduler = std::make_shared<p2p::ManualScheduler>(std::chrono::microseconds(1'000'000'000));
  const p2p::Endpoint tracker(boost::asio::ip::address_v4(0x0A000001), 9000);
  // Sender k: an IPv6 address when k % 8 is 7, else one of 16 IPv4 addresses
  // (k / 8), with the port telling the senders of one address apart.
  auto sender = [](uint8_t k) {
    if (k % 8 == 7) {
      boost::asio::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
      bytes[15] = k;
      return p2p::Endpoint(boost::asio::ip::address_v6(bytes), uint16_t(9000 + k));
    }
    return p2p::Endpoint(boost::asio::ip::address_v4(0x0A000002u + k / 8), uint16_t(9000 + k));
  };
  auto engine = std::make_shared<std::mt19937>(1);
  auto peer = std::make_shared<p2p::Peer>(std::make_shared<NullSender>(), scheduler,
                                          std::make_shared<p2p::PeerDelegate>(), tracker,
                                          [engine] { return uint32_t((*engine)()); });
  static const p2p::crypto::SecretKey key(p2p::crypto::Seed{1});
  peer->initAsViewer(key.publicKeyData());
  while (size >= 2) {
    const p2p::Endpoint from = (data[0] & 1) ? tracker : sender(uint8_t(data[0] >> 1));
    size_t length = data[1];
    data += 2;
    size -= 2;
    if (length > size) length = size;
    peer->onReceive(from, data, length);
    scheduler->advance(std::chrono::microseconds(100'000));
    data += length;
    size -= length;
  }
  peer->stop();
  scheduler->advance(std::chrono::microseconds(3'000'000));
  return 0;
}
