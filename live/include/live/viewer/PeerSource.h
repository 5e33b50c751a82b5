#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "basis/net/UDPService.h"
#include "basis/task/TaskScheduler.h"
#include "live/ChatReceiverInterface.h"
#include "live/PeerNetworkConfig.h"
#include "live/transmission/MessageReceiver.h"
#include "live/viewer/ChatServerInfoInterface.h"
#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "media/TextReceiverInterface.h"
#include "p2p/PeerWrapper.h"
#include "p2p/PortForwarder.h"

namespace live::viewer {

// Told about events of a peer source, on the peer source's scheduler thread.
class PeerSourceListener {
 public:
  virtual ~PeerSourceListener() = default;
  // The stream announced a key id this viewer has no key for yet.
  virtual void keyIdReceived(const std::string& keyId) = 0;
  // The first video frame of a run arrived `delayNanos` after the peer
  // joined; once per start.
  virtual void firstFrameReceived(int64_t delayNanos) = 0;
};

// The viewer's end of one swarm: a peer engine in viewer mode (on its own UDP
// service thread, with its own UPnP port forwarder) whose stream messages a
// message receiver turns into calls on the receivers given here. Each start
// makes a new UDP service, peer wrapper and message receiver; stop ends them,
// the UDP service stopped and joined before the wrapper is deleted, so no
// engine handler runs while it goes.
//
// Threads: the owner calls the constructor, start, stop, statistics,
// walletAddress and the destructor; the scheduler runs the first-frame check
// and the key-id notices (the only places the listener is called); the UDP
// service thread runs the engine, the receiver and the media receivers.
// statistics and walletAddress never wait: while start or stop holds the peer
// lock they return zeros and an empty text.
class PeerSource {
 public:
  struct Statistics {
    uint64_t skipCount = 0;
    uint64_t sessionStartCount = 0;
    uint64_t connectedPeerCount = 0;
    uint64_t estimatedMemoryUsage = 0;
    uint64_t downloadedBytes = 0;
    uint64_t totalSentBytes = 0;
    uint64_t totalReceivedBytes = 0;
    uint32_t currentStatus = 0;
    uint32_t liveViewersCount = 0;
  };

  // The first-frame check runs this often until the first video frame is there.
  static constexpr int64_t kFirstFrameCheckIntervalNanos = 300'000'000;

  // None of the pointers is owned; their objects must outlive the peer
  // source. `listener` and `text` may be null.
  PeerSource(basis::AbstractTaskScheduler* scheduler, ChatServerInfoInterface* chatServerInfo,
             PeerSourceListener* listener, media::EncodedAudioReceiverInterface* audio,
             media::EncodedVideoReceiverInterface* video, media::TextReceiverInterface* text,
             ChatReceiverInterface* chat);
  virtual ~PeerSource();

  PeerSource(const PeerSource&) = delete;
  PeerSource& operator=(const PeerSource&) = delete;

  // Joins the swarm of the 32-byte public key `streamKey` through the tracker
  // ("host" or "host:port", default port 3004). Stops a current run first.
  // Success or failure shows only in the log and in the statistics.
  void start(const std::string& tracker, const std::array<uint8_t, 32>& streamKey,
             const PeerNetworkConfig& config);
  // Ends the current run; harmless when not started and when repeated.
  void stop();

  Statistics statistics();
  // The streamer's wallet address as the swarm announced it.
  std::string walletAddress();

  // Only while running and not being stopped.
  void setEncryptionKey(const std::string& keyId, uint8_t keyType, const std::string& key);
  void setDesperate();
  transmission::MessageReceiver::Statistics messageStatistics();

 protected:
  // The local address of the default route of a family (the loopback
  // address when there is none). Tests override it.
  virtual boost::asio::ip::address outboundAddress(bool ipv6);
  // Builds the wrapper of one start. Tests override it to watch what the
  // peer source asks for.
  virtual std::unique_ptr<PeerWrapper> createPeerWrapper(
      basis::net::UDPService* service, std::shared_ptr<p2p::PeerDelegate> delegate,
      const boost::asio::ip::udp::endpoint& tracker, uint16_t firstPort, uint16_t lastPort,
      bool nat64);

 private:
  using TaskScope = basis::AbstractTaskScheduler::TaskScopeImpl;

  bool chooseNat64();
  void scheduleFirstFrameCheck(int64_t dueNanos);
  void scheduleFirstFrameCheckIn(
      const std::shared_ptr<basis::AbstractTaskScheduler::TaskScopeImpl>& scope, int64_t dueNanos);
  void checkFirstFrame(const std::weak_ptr<basis::AbstractTaskScheduler::TaskScopeImpl>& scope);
  void handleKeyId(const std::string& keyId);
  std::shared_ptr<TaskScope> currentScope();

  PeerSourceListener* listener_;
  bool firstFrameReported_ = false;  // scheduler thread (and start, before the first check)
  basis::AbstractTaskScheduler* scheduler_;
  media::EncodedAudioReceiverInterface* audio_;
  media::EncodedVideoReceiverInterface* video_;
  media::TextReceiverInterface* text_;
  ChatReceiverInterface* chat_;
  ChatServerInfoInterface* chatServerInfo_;
  int64_t startTime_ = 0;

  std::mutex mutex_;  // guards messageReceiver_
  std::shared_ptr<transmission::MessageReceiver> messageReceiver_;
  PortForwarder portForwarder_;
  std::mutex peerMutex_;  // guards peerWrapper_
  std::unique_ptr<PeerWrapper> peerWrapper_;
  std::shared_ptr<basis::net::UDPService> service_;
  std::mutex scopeMutex_;  // guards the scope pointer
  std::shared_ptr<TaskScope> taskScope_;
};

}  // namespace live::viewer
