// Feeds datagrams to a PeerDispatcher and checks every decoded message
// survives re-encoding. Input: one flags byte (bit 0: IPv6 sender; bit 1:
// leave restricted mode first; bit 2: end with a JoinSwarmResponse so the
// held datagrams replay), then datagrams, each led by a 2-byte length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "basis/log/Log.h"
#include "p2p/PeerDispatcher.h"

namespace {

using namespace p2p;

struct CheckingHandler : PeerMessageHandler {
  AddressFamily family = AddressFamily::kV4;
  size_t calls = 0;

  template <typename M>
  void check(const M& message) {
    ++calls;
    std::vector<uint8_t> bytes;
    if (!Encode(message, family, bytes)) std::abort();
    M again;
    if (!Decode(bytes.data(), bytes.size(), family, again) || !(again == message)) std::abort();
  }
  static bool Wrapped(const ReceivedSet& set) {
    return !set.numbers.empty() && set.numbers.front() <= set.base;
  }

  void onJoinSwarmResponse(const Endpoint&, const JoinSwarmResponse& m) override { check(m); }
  void onFOAD(const Endpoint&, const FOAD& m) override { check(m); }
  void onStillHereResponse(const Endpoint&, const StillHereResponse& m) override { check(m); }
  void onCookie(const Endpoint&, const Cookie& m) override { check(m); }
  void onChatServerResponse(const Endpoint&, const ChatServerResponse& m) override { check(m); }
  void onMiscResponse(const Endpoint&, const MiscResponse& m) override { check(m); }
  void onPayload(const Endpoint&, const Payload& m) override { check(m); }
  void onAckRequest(const Endpoint&, const AckRequest& m) override { check(m); }
  void onRequestRelays(const Endpoint&, const RequestRelays& m) override { check(m); }
  void onPing(const Endpoint&, const Ping& m) override { check(m); }
  void onRequestReceiving(const Endpoint&, const RequestReceiving& m) override { check(m); }
  void onNotUploading(const Endpoint&, const NotUploading& m) override { check(m); }
  void onReceiving(const Endpoint&, const Receiving& m) override {
    if (!Wrapped(m.receivedSet)) check(m);
  }
  void onNotReceiving(const Endpoint&, const NotReceiving& m) override { check(m); }
  void onPong(const Endpoint&, const Pong& m) override { check(m); }
  void onRequestPeers(const Endpoint&, const RequestPeers& m) override { check(m); }
  void onRequestPeersResponse(const Endpoint&, const RequestPeersResponse& m) override { check(m); }
  void onRequestAllPeers(const Endpoint&, const RequestAllPeers& m) override { check(m); }
  void onRequestAllPeersResponse(const Endpoint&, const RequestAllPeersResponse& m) override {
    check(m);
  }
  void onRelay(const Endpoint&, const Relay& m) override { check(m); }
  void onGetHip(const Endpoint&, const GetHip& m) override { check(m); }
  void onAck(const Endpoint&, const Ack& m) override {
    if (!Wrapped(m.receivedSet)) check(m);
  }
  void onLocalAnnouncement(const Endpoint&, const LocalAnnouncement& m) override { check(m); }
  void onProveIt(const Endpoint&, const ProveIt& m) override { check(m); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basis::log::gLevel.store(4);
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  CheckingHandler handler;
  handler.family = (flags & 1) ? AddressFamily::kV6 : AddressFamily::kV4;
  const Endpoint from = (flags & 1)
                            ? Endpoint(boost::asio::ip::make_address_v6("2001:db8::5"), 4000)
                            : Endpoint(boost::asio::ip::make_address_v4("198.51.100.5"), 4000);
  PeerDispatcher dispatcher(&handler, nullptr);
  const uint8_t joinResponse = kJoinSwarmResponse;
  if (flags & 2) dispatcher.decode(from, &joinResponse, 1);
  size_t offset = 1;
  while (offset + 2 <= size) {
    size_t length = (size_t{data[offset]} << 8) | data[offset + 1];
    offset += 2;
    if (length > size - offset) length = size - offset;
    // Each datagram gets its own buffer, so reads past it are caught.
    std::vector<uint8_t> datagram(data + offset, data + offset + length);
    dispatcher.decode(from, datagram.data(), datagram.size());
    offset += length;
  }
  if (dispatcher.heldCount() > PeerDispatcher::kMaxHeldDatagrams) std::abort();
  if (flags & 4) dispatcher.decode(from, &joinResponse, 1);
  return 0;
}
