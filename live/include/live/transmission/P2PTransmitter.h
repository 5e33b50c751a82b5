#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "basis/net/UDPService.h"
#include "basis/notification/NotificationCenter.h"
#include "live/PeerNetworkConfig.h"
#include "live/transmission/MessageTransmitter.h"
#include "p2p/PeerDelegate.h"
#include "p2p/PeerWrapper.h"
#include "p2p/PortForwarder.h"

namespace p2p {
class Peer;
}

namespace live::transmission {

// The streamer's end of one swarm: every framed stream message goes to a peer
// engine running as the swarm's source. The transmitter owns what that peer
// needs (a UDP service thread, a UPnP port forwarder and the peer wrapper)
// and posts StartedNotification, EndedNotification and
// RemoteAbortNotification about its life on the centre it was given.
//
//   start -> Started ... stop -> Ended ... start -> Started
//   remote abort while started -> Ended, RemoteAbort, Ended
//
// Locks, in the order they may be taken: the message transmitter's mutex,
// this transmitter's mutex, the peer engine's own lock. Every accessor takes
// a shared reference to the current peer under this transmitter's mutex and
// calls the peer after releasing it, so a concurrent stop or abort can delete
// the wrapper without pulling the peer out from under a running call.
// Notifications are delivered with this mutex held: observers must not call
// back into the transmitter.
//
// Each peer wrapper's delegate carries the generation of the start that made
// it; an abort reported by a wrapper that a later start has replaced is
// ignored, so it can never delete the current one. A wallet address set while
// there is no peer is kept and announced by the next peer right after it
// becomes the source.
class P2PTransmitter : public MessageTransmitter {
 public:
  // The peer engine's callback: forwards a remote abort, tagged with the
  // generation of the wrapper it belongs to. Owned by the peer engine.
  struct PeerDelegateStandin : p2p::PeerDelegate {
    PeerDelegateStandin(P2PTransmitter* transmitter, uint64_t generation)
        : transmitter(transmitter), generation(generation) {}
    ~PeerDelegateStandin() override = default;
    void swarmAborted() override;

    P2PTransmitter* const transmitter;
    const uint64_t generation;
  };

  // `center` receives the notifications; not owned, it must outlive the transmitter.
  explicit P2PTransmitter(basis::NotificationCenter* center);
  ~P2PTransmitter() override;

  P2PTransmitter(const P2PTransmitter&) = delete;
  P2PTransmitter& operator=(const P2PTransmitter&) = delete;

  // Joins the swarm of `seed`'s public key as its source through the tracker
  // ("host" or "host:port", default port 3004). `chatServer` is announced to
  // viewers. No effect while started; success shows as StartedNotification
  // and isTransmitting.
  void start(const std::string& tracker, const std::array<uint8_t, 32>& seed,
             const PeerNetworkConfig& config, const boost::asio::ip::udp::endpoint& chatServer);
  // Leaves the swarm; posts EndedNotification. Nothing when not started.
  void stop();

  // The viewer count the tracker last reported; 0 without a peer.
  int liveViewersCount();
  // The bitrate announced to the tracker; nothing without a peer.
  void setBitrate(int bitrate);
  // The wallet address announced to viewers (the peer keeps at most 34
  // characters). Also remembered for the next start.
  void setWalletAddress(const std::string& address);
  // The current peer's wallet address; empty without a peer.
  std::string walletAddress();
  // The Ed25519 public key of the swarm the last start was for (the stream
  // key of its channel); all zero before the first start.
  std::array<uint8_t, 32> publicKey();

  bool isTransmitting() override;

 protected:
  void transmit(const std::string& message) override;
  using MessageTransmitter::transmit;

  // Builds the wrapper of one start. Tests override it to watch what the
  // transmitter asks for; the override must call this one or return a
  // wrapper built the same way.
  virtual std::unique_ptr<PeerWrapper> createPeerWrapper(
      basis::net::UDPService* service, std::shared_ptr<p2p::PeerDelegate> delegate,
      const boost::asio::ip::udp::endpoint& tracker, uint16_t firstPort, uint16_t lastPort);

 private:
  friend struct PeerDelegateStandin;

  void handleSwarmAborted(uint64_t generation);
  // With mutex_ held: deletes the wrapper (posting EndedNotification when
  // there was one) and clears the started flag.
  void _destroyPeer();
  // The current peer, or null; takes mutex_.
  std::shared_ptr<p2p::Peer> currentPeer();

  std::mutex mutex_;
  basis::NotificationCenter* center_;
  bool started_ = false;
  basis::net::UDPService service_;
  PortForwarder portForwarder_;
  std::unique_ptr<PeerWrapper> peerWrapper_;
  // Incremented by every wrapper-building start (and at destruction).
  uint64_t generation_ = 0;
  // The last wallet address set, announced again by every new peer.
  std::string walletAddress_;
  std::array<uint8_t, 32> publicKey_{};
};

}  // namespace live::transmission
