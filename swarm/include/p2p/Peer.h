#pragma once
// One participant in one swarm: the source (it cuts its owner's stream
// messages into signed chunks and uploads them) or a viewer (it downloads,
// verifies and reorders chunks and hands each message, in order, to its
// delegate). Every Peer talks to one tracker, which admits it, places it in a
// club and keeps it registered.
//
// Lifecycle: made with make_shared (never copied), then exactly one of the
// two inits, which starts the tracker tick; stop() ends it for good. States:
// created -> joining -> joined -> left -> dead. A Peer lives until its owner
// has released it and every call it scheduled has run: each scheduled call
// holds a shared pointer to it.
//
// Threads: datagrams (onReceive), timers and posted calls run on the
// scheduler's thread; the owner calls the public operations from its own
// threads. One plain mutex guards every field; each public operation, each
// received datagram and each timer holds it for its whole run. Delegate calls
// are posted and run without the lock, so a delegate may call back into the
// Peer.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "basis/net/UDPReceiver.h"
#include "basis/net/UDPSender.h"
#include "p2p/Messages.h"
#include "p2p/PeerConnections.h"
#include "p2p/PeerDelegate.h"
#include "p2p/PeerDispatcher.h"
#include "p2p/PeerMessageHandler.h"
#include "p2p/ReplyBudget.h"
#include "p2p/Scheduler.h"
#include "p2p/crypto/Keys.h"

namespace p2p {

namespace crypto {
class BatchVerifier;
}
class Packetizer;
class Resequencer;
class Pacer;

// The longest message the 3-byte length of the stream framing can carry.
constexpr size_t kMaxStreamMessageSize = 0xFFFFFF;
// The longest wallet address kept.
constexpr size_t kMaxWalletLength = 34;

class Peer : public basis::net::UDPReceiver,
             public std::enable_shared_from_this<Peer>,
             private PeerMessageHandler {
 public:
  // A source of random 32-bit values standing in for std::random_device:
  // the cookie key, the peer token, the seed of the Peer's generator and the
  // last byte of a source's session tag come from it. Tests pass a seeded one
  // so that every delay is reproducible; empty means std::random_device.
  using RandomSource = std::function<uint32_t()>;

  // Does no I/O and starts no timer.
  Peer(std::shared_ptr<basis::net::UDPSender> sender, std::shared_ptr<Scheduler> scheduler,
       std::shared_ptr<PeerDelegate> delegate, const Endpoint& trackerEndpoint,
       RandomSource randomSource = {});
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Makes this Peer the swarm's source for `secretKey` and starts talking to
  // the tracker. `chatServer` is announced to the swarm (address 0.0.0.0 with
  // a port means "my own address").
  void initAsSource(const crypto::SecretKey& secretKey, const Endpoint& chatServer);
  // Makes this Peer a viewer of the swarm of the 32-byte `publicKey`; with
  // `allClubs` it is a member of every club.
  void initAsViewer(const uint8_t* publicKey, bool allClubs = false);
  // The local multicast endpoint of the local-network announcement.
  void setLocalEndpoint(const Endpoint& endpoint);

  // Appends one stream message to the source's outgoing stream; dropped
  // unless this is a joined source that has not left. A message longer than
  // kMaxStreamMessageSize is refused with a log line.
  void send(const uint8_t* data, size_t length);
  void setBitrate(int bitrate);
  // Keeps the first kMaxWalletLength characters.
  void setWalletAddress(const std::string& address);
  // Puts the receive side into its catch-up mode when it is not in it and
  // nothing was delivered for more than 2 s.
  void setDesperate();
  // Leaves the swarm (if not left), closes the codec and releases the
  // scheduler and the delegate. Idempotent.
  void stop();
  void leaveSwarm();
  void resetReceiver();
  void disableVerification();

  uint32_t liveViewersCount() const;
  std::string walletAddress() const;
  // The process-wide swarm status: 0 normal, 1 oversized received set, 2 join
  // timed out, 4 zero bitrate, 8 streamer offline.
  uint32_t swarmStatus() const;
  uint64_t skipCount() const;
  uint64_t sessionStartCount() const;
  uint64_t downloadedBytes() const;
  // Payloads received as a viewer, and those among them whose chunk was
  // already held or delivered (dropped unverified).
  uint64_t payloadCount() const;
  uint64_t duplicatePayloadCount() const;
  // On a source: the bytes of one copy of its stream as Payload datagrams
  // carry it (every chunk made so far with its Payload header), the unit in
  // which its upload counts as copies of the stream.
  uint64_t streamCopyBytes() const;
  uint64_t connectedPeerCount() const;
  // Answers to endpoints without a connection that the reply budget held back.
  uint64_t answersWithheld() const;
  // Relays asked for and not sent because their requester's datagrams had
  // not paid for the Pongs they would bring it.
  uint64_t relaysUnpaid() const;
  // Peer lists ignored because no running search had asked their sender for
  // them (or its list had come already).
  uint64_t listsIgnored() const;
  uint64_t estimatedMemoryUsage() const;

  bool isSource() const;
  bool isJoined() const;
  bool hasLeft() const;
  bool isDead() const;
  bool peerAbort() const;
  bool publicPeerSeen() const;
  int64_t joinTime() const;
  int64_t lastDeliveryTime() const;
  // The scheduler's time; 0 once stopped.
  int64_t now() const;
  // The 32-byte swarm id; requires an init call.
  const uint8_t* swarmId() const;
  uint64_t verifierMemoryUsage() const;
  double pacerRate() const;
  int64_t pacerDrainTime() const;

  // Observers of the tracker exchange, for hosts and tests.
  Endpoint publicEndpoint() const;
  Endpoint chatServerEndpoint() const;
  int clubOf() const;  // the club the tracker gave a viewer; -1 before joining
  int64_t stillHereInterval() const;

  // UDPReceiver: one datagram from the socket. Dropped before an init call
  // and once dead.
  void onReceive(const Endpoint& sender, const uint8_t* data, size_t length) override;

  // A source's session tag made from the wall clock in 100-ns ticks since
  // 1970 and one random value: seconds since 2000-01-01 (4 bytes, big-endian),
  // the 1/256 part of the second, the random value's low byte.
  static SessionTag makeSessionTag(int64_t ticks100ns, uint32_t randomValue);
  // The fixed key of the connection proofs, the same in every peer:
  // SHA-256 of "varno proof key v1".
  static std::array<uint8_t, 32> makeProofKey();

 private:
  enum class Answer { kJoin, kStillHere, kLeave };

  // Lock-held internals.
  int64_t nowLocked() const;
  void schedule(int64_t delayUs, std::function<void(Peer&)> call);
  // Posts a delegate call. Delegate calls, the delivery calls among them,
  // run in the order they were posted (the scheduler runs calls of delay 0
  // in that order), so an event posted when the Peer meets it reaches the
  // delegate where it lies among the stream's messages.
  void post(std::function<void(PeerDelegate&)> call);
  void stopLocked();
  int64_t drawUniform(int64_t a, int64_t b);

  // Tracker exchange.
  void trackerTick();
  void join(uint32_t attempt);
  void leave(bool peerAbort);
  void sendRegistration(MessageType type, const Endpoint& to, const Bytes16& token,
                        const Bytes16& cookie, const Bytes32& swarmId, const MiscDictionary& dict);
  void sendAnswer(Answer kind, const Endpoint& to, const Bytes16& token, const Bytes16& cookie,
                  const Bytes32& swarmId, const MiscDictionary& dict);
  void sendMisc(uint32_t command);
  MiscDictionary buildDictionary(bool forLeave);
  bool hasClubConnection() const;
  bool fromTracker(const Endpoint& from, const Bytes16& token) const;
  void setChatServer(bool hasChatServer, const Endpoint& chatServer, MessageType carriedBy);
  void takeWallet(const std::string& address);
  void updateSession(const SessionTag& tag, const uint8_t* record, size_t length);
  void startPeerTimers();
  // Ends every download and upload connection, telling each peer.
  void endAllConnections();
  Bytes32 swarmIdBytes() const;

  // Timers of the joined Peer.
  void packetizerFlush();
  void pacerSendTick();
  void pacerMaintenanceTick();
  void localAnnouncementTick();
  void ackRequestTick();
  void periodicAckTick();
  void connectionSweepTick();
  // Starts the search for peers of one club when the club needs peers.
  void requestClubPeers(int club);
  // Starts the search for peers of one club unless one is running.
  void startPeerSearch(int club);
  // On the source: asks a downloader that has just connected for its peer
  // lists while a search runs for a club the source feeds to fewer than two
  // members.
  void askNewDownloaderForLists(const Endpoint& downloader);
  // One delivery step of the receive side.
  void deliverMessages();

  // PeerMessageHandler: the tracker's replies and the session take-over.
  void onJoinSwarmResponse(const Endpoint& from, const JoinSwarmResponse& m) override;
  void onFOAD(const Endpoint& from, const FOAD& m) override;
  void onStillHereResponse(const Endpoint& from, const StillHereResponse& m) override;
  void onCookie(const Endpoint& from, const Cookie& m) override;
  void onChatServerResponse(const Endpoint& from, const ChatServerResponse& m) override;
  void onMiscResponse(const Endpoint& from, const MiscResponse& m) override;
  void onGetHip(const Endpoint& from, const GetHip& m) override;

  // ---- Liveness and reachability: cookies, proofs, Ping/Pong, ProveIt,
  // the local-network announcement (PeerLiveness.cpp). ----
 public:
  // HMAC-SHA256 keyed with the cookie key over the endpoint's wire encoding.
  std::array<uint8_t, 32> cookieFor(const Endpoint& endpoint) const;
  // HMAC-SHA256 keyed with the proof key over the 16 bytes.
  std::array<uint8_t, 32> proofOf(const Bytes16& value) const;
  // True when `proof` is the proof of this Peer's cookie for `endpoint`.
  bool checkProof(const Endpoint& endpoint, const Bytes16& proof) const;

 private:
  Bytes16 cookie16(const Endpoint& endpoint) const;
  Bytes16 proof16(const Bytes16& value) const;
  // Sends a Pong for `club` to `to` when this Peer serves the club and the
  // budget admits it, paid with `credit`; false when it sent none.
  bool sendPong(const Endpoint& to, int club,
                ReplyBudget::Credit credit = ReplyBudget::Credit::kAny);
  // Starts a new window of the Pongs given for Pings and Relays when the
  // current one is a search period old.
  void startPongWindow();
  bool sourceStaysQuiet(const Endpoint& to, int club);
  // Sends `message` to `to`, in answer to a datagram that came from `to` or
  // named it (or that a peer list named), when `to` is the endpoint of a
  // connection, or when the reply budget admits it paid with `credit`; never
  // to the tracker's endpoint. False when it was held back or could not be
  // sent.
  template <typename Message>
  bool answer(const Endpoint& to, const Message& message,
              ReplyBudget::Credit credit = ReplyBudget::Credit::kAny) {
    return dispatcher_.sendIf(to, message,
                              [&](size_t bytes) { return mayAnswer(to, bytes, credit); });
  }
  bool mayAnswer(const Endpoint& to, size_t bytes, ReplyBudget::Credit credit);
  bool isConnectionEndpoint(const Endpoint& endpoint) const;
  bool isTrackerEndpoint(const Endpoint& endpoint) const;
  // The answer slot of a relay target of `search` at `from`'s address that
  // nothing has answered for yet; null when there is none.
  static Endpoint* unansweredRelayTarget(PeerSearch& search, const Endpoint& from);
  void onPing(const Endpoint& from, const Ping& m) override;
  void onPong(const Endpoint& from, const Pong& m) override;
  void onProveIt(const Endpoint& from, const ProveIt& m) override;
  void onLocalAnnouncement(const Endpoint& from, const LocalAnnouncement& m) override;

  // ---- Clubs and peer lists (PeerClubs.cpp). ----
  // The most endpoints a peer list or relay list is acted on with: what one
  // count byte of a genuine list can hold.
  static constexpr size_t kMaxListedPeers = 255;
  // Relays are sent only for a RequestRelays from a peer this Peer just gave
  // a peer list, and only to endpoints on that list (each once): a
  // RequestRelays cannot aim this Peer's datagrams at addresses of the
  // sender's choosing. The requester pays for the Pong each Relay makes a
  // member send it (ReplyBudget::prepay). At most this many Relays per
  // request and per second; a wave of joiners asks the source for about 24
  // each (every member it uploads to), 50 joiners in 2 s for 600 a second.
  static constexpr size_t kMaxRelaysPerRequest = 32;
  static constexpr size_t kMaxRelaysPerSecond = 1024;
  void rememberListGiven(const Endpoint& requester, const EndpointList& list);
  // `peer` was asked for its peer list of `club` (for every club whose
  // search is running, without a club): the running search acts on that
  // list once.
  void expectList(int club, const Endpoint& peer);
  void expectLists(const Endpoint& peer);
  // True when the list of `club` from `from` is one the club's running
  // search asked for and has not had yet (it is then taken); otherwise logs
  // why it is ignored.
  bool takeList(int club, const Endpoint& from);
  bool clubNeedsPeers(int club) const;
  size_t inClubUploadCount(int club) const;
  void pushRecentPeer(const Endpoint& endpoint);
  // The peers the tracker listed were asked for their lists: the searches
  // ask them again until their lists come.
  void awaitLists(const std::unordered_set<Endpoint, EndpointHash>& asked);
  void listCameFrom(const Endpoint& from);
  EndpointList clubPeerList(int club, const Endpoint& requester, bool forAllPeers);
  void handlePeerList(int club, const EndpointList& peers, const Endpoint& from);
  SwarmIdPrefix swarmIdPrefix() const;
  void onRequestPeers(const Endpoint& from, const RequestPeers& m) override;
  void onRequestPeersResponse(const Endpoint& from, const RequestPeersResponse& m) override;
  void onRequestAllPeers(const Endpoint& from, const RequestAllPeers& m) override;
  void onRequestAllPeersResponse(const Endpoint& from, const RequestAllPeersResponse& m) override;
  void onRequestRelays(const Endpoint& from, const RequestRelays& m) override;
  void onRelay(const Endpoint& from, const Relay& m) override;

  // ---- Upload and download connections (PeerConnections.cpp). ----
  void connectClubPeers(int club, int64_t token);
  // The end of a search for a club outside the own whose download comes from
  // the source: a viewer that answered takes it over.
  void rechooseSourceDownload(int club, const PeerSearch& search);
  // Starts the later searches of the clubs whose download comes from the source.
  void recheckSourceDownloads();
  // Ends the retiring download of a club, telling the source.
  void endRetiringDownload(int club);
  // Makes the retiring download of a club its download again (the download
  // that replaced it has just ended).
  void handClubBackToSource(int club);
  // Offers this peer's upload of `club` to a candidate of its search
  // (RequestReceiving), pending for kUploadOfferLifetime.
  void offerUpload(int club, const ClubCandidate& candidate);
  // On the source: offers a club it feeds to fewer than two members to a
  // member of it as soon as it answers the search.
  void offerAtOnceToShortClub(int club, const ClubCandidate& candidate);
  void uploadOfferExpired(int club, const Endpoint& publicEndpoint);
  void sendReceivingMessage(int club, uint32_t connectionId, const Bytes16& proof);
  void sweepConnections(bool killAll);
  void desperateCheck();
  uint32_t drawConnectionId();
  DownloadConnection newDownload(const Endpoint& endpoint, const Endpoint& publicEndpoint, int club,
                                 uint32_t connectionId, int64_t clockOffset);
  // Drops an upload locally, as on a NotReceiving from its downloader.
  void dropUpload(const Endpoint& from, int club, uint32_t connectionId);
  // Drops a download locally, as on a NotUploading (reason 1) from its uploader.
  void dropDownload(const Endpoint& from, int club, uint32_t connectionId);
  void onRequestReceiving(const Endpoint& from, const RequestReceiving& m) override;
  void onReceiving(const Endpoint& from, const Receiving& m) override;
  void onNotReceiving(const Endpoint& from, const NotReceiving& m) override;
  void onNotUploading(const Endpoint& from, const NotUploading& m) override;

  // ---- Payload reception, acknowledgement and desperate mode (PeerPayload.cpp). ----
  struct ClubHoldings {
    SessionTag tag{};
    std::vector<uint32_t> held;
    uint32_t next = 0;
  };
  DownloadConnection* findDownload(int club, uint32_t connectionId);
  ClubHoldings clubHoldings(int club) const;
  ReceivedSet receivedSetOf(const ClubHoldings& holdings) const;
  void sendAck(int club, uint32_t connectionId, uint32_t counter);
  void sendAckTo(const DownloadConnection& d, const ClubHoldings& holdings);
  // The skip's bookkeeping; true when the delegate is to be told of it
  // (not for a skip before the first delivery).
  bool reportSkip(uint8_t skipped, bool first);
  // Judges a Payload's timing on its download; false when the download was
  // dropped as too slow.
  bool judgeTiming(DownloadConnection& d, const Endpoint& from, int club, uint32_t connectionId,
                   uint32_t sendTime, uint32_t counter, int64_t now);
  void onPayload(const Endpoint& from, const Payload& m) override;
  // True, with the chunk's sequence number, when the chunk (read unverified)
  // is of the current session and already held or delivered.
  bool holdsChunk(ByteView chunk, uint32_t* sequence) const;
  // The download side of a Payload carrying chunk `sequence`.
  void judgeDownloadPayload(const Endpoint& from, uint32_t sequence, const Payload& m, int64_t now);
  enum class CounterCheck { kInWindow, kUnconfirmedJump, kConfirmedJump };
  CounterCheck checkCounter(DownloadConnection& d, uint32_t counter);
  void onAckRequest(const Endpoint& from, const AckRequest& m) override;
  void onAck(const Endpoint& from, const Ack& m) override;

  struct Report {
    int64_t spanStart = 0;
    uint64_t skips = 0;
    uint64_t uploaded = 0;
    uint64_t downloadedBase = 0;
  };
  using EndpointSet = std::unordered_set<Endpoint, EndpointHash>;

  mutable std::mutex mutex_;
  PeerDispatcher dispatcher_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<PeerDelegate> delegate_;
  Endpoint trackerEndpoint_;
  crypto::SecretKey secretKey_;
  std::shared_ptr<crypto::BatchVerifier> verifier_;
  std::string sessionRecord_;
  std::array<uint8_t, 32> cookieKey_{};
  uint32_t nextSequence_ = 30;
  SessionTag sessionTag_{};
  std::unique_ptr<Packetizer> packetizer_;
  std::unique_ptr<Resequencer> resequencer_;
  SessionTag receiveSessionTag_{};
  std::unique_ptr<Pacer> pacer_;
  bool dead_ = false;
  bool isSource_ = false;
  bool allClubs_ = false;
  bool joined_ = false;
  bool left_ = false;
  bool peerAbort_ = false;
  bool hasLocalEndpoint_ = false;
  bool initialized_ = false;
  Endpoint publicEndpoint_;
  bool publicPeerSeen_ = false;
  int64_t stillHereInterval_ = 10'000'000;
  int64_t chatServerRequestInterval_ = 5'000'000;
  int64_t viewersCountInterval_ = 10'000'000;
  int64_t bitrateWalletInterval_ = 3'000'000;
  int64_t streamerOnlineInterval_ = 10'000'000;
  uint32_t joinAttempt_ = 0;
  int64_t lastStillHereTime_ = 0;
  int64_t lastChatServerRequestTime_ = 0;
  int64_t lastViewersCountTime_ = 0;
  int64_t joinStartTime_ = 0;
  int64_t lastBitrateWalletTime_ = 0;
  int64_t lastStreamerOnlineTime_ = 0;
  int64_t joinRetryDelay_ = 1'000'000;
  int64_t lastJoinResponseTime_ = 0;
  int64_t lastCookieTime_ = 0;
  int64_t lastDeliveryTime_ = 0;
  uint32_t liveViewers_ = 0;
  uint32_t bitrate_ = 0;
  uint64_t sessionStarts_ = 0;
  uint64_t skips_ = 0;
  uint64_t downloaded_ = 0;
  uint64_t payloads_ = 0;
  uint64_t duplicatePayloads_ = 0;
  uint64_t streamCopyBytes_ = 0;
  int64_t joinTime_ = 0;
  int club_ = -1;
  std::array<bool, kClubCount> inClub_{};
  std::array<EndpointSet, kClubCount> pendingUploadOffers_;
  Bytes16 peerToken_{};
  Bytes16 trackerCookie_{};
  std::mt19937 random_;
  Endpoint chatServerEndpoint_;
  std::string walletAddress_;
  // A new broadcast began after the one this viewer watched: the next
  // wallet answer is taken even when it names none.
  bool walletFromNextAnswer_ = false;
  Report report_;
  std::deque<RecentPeer> recentPublicPeers_;
  std::deque<RecentPeer> recentPrivatePeers_;
  // The peers of the last join answer whose peer lists have not come yet,
  // and when they were asked.
  std::vector<RecentPeer> awaitedLists_;
  std::array<std::unordered_map<uint32_t, UploadConnection>, kClubCount> uploads_;
  std::array<PeerSearch, kClubCount> peerSearch_;
  std::array<std::unordered_map<uint32_t, DownloadConnection>, kClubCount> inClubDownloads_;
  std::array<OutOfClubDownload, kClubCount> outOfClubDownload_;
  std::array<RetiringDownload, kClubCount> retiringDownload_;
  std::array<uint8_t, 32> proofKey_{};
  RandomSource randomSource_;

  // What answers to endpoints without a connection may cost (see answer()).
  ReplyBudget replyBudget_;
  // Connections and reception.
  // Endpoints answered with a Pong on behalf of a Relay, per club, within
  // the current window: each once, at most kMaxListedPeers of them.
  std::array<EndpointSet, kClubCount> relayedPongs_;
  // Endpoints answered with a Pong for their own Ping, per club, within the
  // same window (up to kMaxPingedPongs): a Relay naming one is not answered.
  static constexpr size_t kMaxPingedPongs = 1024;
  std::array<EndpointSet, kClubCount> pingedPongs_;
  int64_t pongWindowStart_ = 0;
  // On a source: the searchers of each club it did not answer, and when it
  // first kept quiet towards each (see sourceStaysQuiet).
  std::array<std::unordered_map<Endpoint, int64_t, EndpointHash>, kClubCount> quietTowards_;
  // Peer lists given recently, by requester: the endpoints still to be
  // relayed to on its RequestRelays, when the list was given, and whether
  // the requester is at the other end of a connection (it proved its
  // address). Each kind keeps at most kMaxListsGiven requesters; a new one
  // pushes out the kind's oldest, so first contacts never push out a
  // connected requester.
  struct ListGiven {
    int64_t time = 0;
    bool connected = false;
    EndpointSet endpoints;
  };
  std::unordered_map<Endpoint, ListGiven, EndpointHash> listsGiven_;
  uint64_t listsIgnored_ = 0;
  uint64_t relaysUnpaid_ = 0;
  // On the source: the downloaders asked for their peer lists as they
  // connected, and when (each is asked at most once per search period).
  std::unordered_map<Endpoint, int64_t, EndpointHash> downloadersAsked_;
  int64_t relaySecondStart_ = 0;
  size_t relaysThisSecond_ = 0;
  // When the warning about a sender's clock ahead of the own one was last
  // written (it is written at most once every 10 s).
  int64_t lastClockWarningTime_ = std::numeric_limits<int64_t>::min();
};

}  // namespace p2p
