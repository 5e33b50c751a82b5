#pragma once
// The receiver of decoded messages: the dispatcher calls one operation per
// accepted datagram, with the sender's endpoint and the decoded fields.
// Everything the message refers to (chunk and record bytes included) is valid
// only until the call returns. Every operation does nothing by default.
#include "p2p/Messages.h"

namespace p2p {

class PeerMessageHandler {
 public:
  // From the tracker.
  virtual void onJoinSwarmResponse(const Endpoint& /*from*/, const JoinSwarmResponse&) {}
  virtual void onFOAD(const Endpoint& /*from*/, const FOAD&) {}
  virtual void onStillHereResponse(const Endpoint& /*from*/, const StillHereResponse&) {}
  virtual void onCookie(const Endpoint& /*from*/, const Cookie&) {}
  virtual void onChatServerResponse(const Endpoint& /*from*/, const ChatServerResponse&) {}
  virtual void onMiscResponse(const Endpoint& /*from*/, const MiscResponse&) {}

  // From other peers.
  virtual void onPayload(const Endpoint& /*from*/, const Payload&) {}
  virtual void onAckRequest(const Endpoint& /*from*/, const AckRequest&) {}
  virtual void onRequestRelays(const Endpoint& /*from*/, const RequestRelays&) {}
  virtual void onPing(const Endpoint& /*from*/, const Ping&) {}
  virtual void onRequestReceiving(const Endpoint& /*from*/, const RequestReceiving&) {}
  virtual void onNotUploading(const Endpoint& /*from*/, const NotUploading&) {}
  virtual void onReceiving(const Endpoint& /*from*/, const Receiving&) {}
  virtual void onNotReceiving(const Endpoint& /*from*/, const NotReceiving&) {}
  virtual void onPong(const Endpoint& /*from*/, const Pong&) {}
  virtual void onRequestPeers(const Endpoint& /*from*/, const RequestPeers&) {}
  virtual void onRequestPeersResponse(const Endpoint& /*from*/, const RequestPeersResponse&) {}
  virtual void onRequestAllPeers(const Endpoint& /*from*/, const RequestAllPeers&) {}
  virtual void onRequestAllPeersResponse(const Endpoint& /*from*/, const RequestAllPeersResponse&) {
  }
  virtual void onRelay(const Endpoint& /*from*/, const Relay&) {}
  virtual void onGetHip(const Endpoint& /*from*/, const GetHip&) {}
  virtual void onAck(const Endpoint& /*from*/, const Ack&) {}
  virtual void onLocalAnnouncement(const Endpoint& /*from*/, const LocalAnnouncement&) {}
  virtual void onProveIt(const Endpoint& /*from*/, const ProveIt&) {}

 protected:
  // The dispatcher does not own its handler.
  ~PeerMessageHandler() = default;
};

}  // namespace p2p
