// The Peer's pacer timers: the send tick, which turns the pacer's sends into
// Payload datagrams handed to the socket as one batch (one system call for
// the tick's sends instead of one each), and the maintenance that forgets
// old payloads.
#include "p2p/Pacer.h"
#include "p2p/Peer.h"
#include "PeerInternal.h"

namespace p2p {

void Peer::pacerSendTick() {
  if (left_ || !pacer_) return;
  schedule(kPacerSendPeriod, [](Peer& p) { p.pacerSendTick(); });
  pacer_->takeSends(kPacerSendPeriod, [this](const PaceSend& send) {
    report_.uploaded += send.chunk.size;
    Payload payload;
    payload.sendTime = uint32_t(uint64_t(send.sendTime));
    payload.connectionId = send.connectionId;
    payload.sequenceNumber = send.sendCounter;
    payload.chunk = send.chunk;
    dispatcher_.queue(send.endpoint, payload);
  });
  dispatcher_.flush();
}

void Peer::pacerMaintenanceTick() {
  if (left_ || !pacer_) return;
  pacer_->prune();
  schedule(kPacerMaintenancePeriod, [](Peer& p) { p.pacerMaintenanceTick(); });
}

}  // namespace p2p
