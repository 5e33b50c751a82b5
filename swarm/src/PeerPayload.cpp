// The receive side of the stream and the acknowledgement loop: Payloads
// (verify, follow sessions, relay, judge the connection, store), the delivery
// step with skips and desperate mode, AckRequest and Ack on both sides, and
// the download side's periodic Acks.
#include <cmath>
#include <memory>

#include "p2p/Pacer.h"
#include "p2p/Peer.h"
#include "p2p/Resequencer.h"
#include "p2p/WireFormat.h"
#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Chunk.h"
#include "PeerInternal.h"
#include "PeerLogging.h"

namespace p2p {
namespace {

constexpr int64_t kInClubDelayAllowance = 400'000;
constexpr int64_t kOutOfClubDelayAllowance = 200'000;
constexpr int64_t kGracePeriod = 900'000;
constexpr double kGraceChance = 0.2;
constexpr uint32_t kCounterWindow = 20;
constexpr int64_t kClockWarningSpacing = 10'000'000;
// A sender clock that steps ahead by more than this is worth a warning.
constexpr int64_t kClockJumpWarning = 1'000'000;
constexpr uint8_t kNotUploadingNotJoined = 2;
constexpr uint8_t kNotUploadingUnknown = 7;

bool IsZero(const SessionTag& tag) {
  for (uint8_t b : tag)
    if (b != 0) return false;
  return true;
}

}  // namespace

DownloadConnection* Peer::findDownload(int club, uint32_t connectionId) {
  OutOfClubDownload& slot = outOfClubDownload_[club];
  if (slot.active && slot.connection.connectionId == connectionId) return &slot.connection;
  RetiringDownload& retiring = retiringDownload_[club];
  if (retiring.active && retiring.connection.connectionId == connectionId)
    return &retiring.connection;
  auto it = inClubDownloads_[club].find(connectionId);
  return it == inClubDownloads_[club].end() ? nullptr : &it->second;
}

Peer::ClubHoldings Peer::clubHoldings(int club) const {
  ClubHoldings h;
  if (!joined_ || left_) return h;
  if (inClub_[club]) {
    if (!pacer_) return h;
    PacerHoldings p = pacer_->holdings(club);
    h.tag = p.sessionTag;
    h.held = std::move(p.held);
    h.next = p.nextNeeded;
    return h;
  }
  h.tag = receiveSessionTag_;
  if (resequencer_) {
    Resequencer::Holdings r = resequencer_->holdings(club);
    h.held = std::move(r.held);
    h.next = r.next;
  }
  return h;
}

ReceivedSet Peer::receivedSetOf(const ClubHoldings& holdings) const {
  ReceivedSet set;
  set.base = holdings.next;
  set.numbers = holdings.held;
  return set;
}

// ---- Payload ----

bool Peer::judgeTiming(DownloadConnection& d, const Endpoint& from, int club, uint32_t connectionId,
                       uint32_t sendTime, uint32_t counter, int64_t now) {
  d.lastReceiveTime = now;
  if (d.lastSendTime == 0) d.lastSendTime = now;
  d.lastSendTime = UnwrapTime32(sendTime, d.lastSendTime);

  // The send time is the uploader's clock, which has its own offset from the
  // local one: the delay is taken as the signed 32-bit difference of the two
  // clocks' low bits and judged relative to the smallest such difference
  // seen on the connection (one-way delay plus clock offset).
  int64_t difference = int32_t(uint32_t(now) - sendTime);
  if (d.clockOffset != std::numeric_limits<int64_t>::max() &&
      difference + kClockJumpWarning < d.clockOffset &&
      (lastClockWarningTime_ == std::numeric_limits<int64_t>::min() ||
       now - lastClockWarningTime_ >= kClockWarningSpacing)) {
    lastClockWarningTime_ = now;
    PEER_LOG(basis::log::kWarning, "clock of %s:%d moved ahead by %lld us", PEER_EP(from),
             static_cast<long long>(d.clockOffset - difference));
  }
  if (difference < d.clockOffset) d.clockOffset = difference;
  int64_t delay = difference - d.clockOffset;
  int64_t allowance = inClub_[club] ? kInClubDelayAllowance : kOutOfClubDelayAllowance;
  if (delay <= allowance) {
    if (d.slowSince != 0) d.wasTimely = true;
    return true;
  }
  // A late chunk.
  if (counter < d.maxReceived) return true;
  if (d.slowSince == 0) {
    double r = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    if (r <= kGraceChance) {
      d.slowSince = now;
      d.wasTimely = false;
      return true;
    }
  }
  int64_t elapsed = now - d.slowSince;
  if (d.slowSince != 0 && elapsed > kGracePeriod && d.wasTimely) {
    d.slowSince = 0;
    return true;
  }
  if (d.slowSince == 0 || elapsed > kGracePeriod) {
    if (d.slowSince == 0 && d.wasTimely) return true;
    PEER_DEBUG("dropping connection with %s:%d (delay = %d, min delay = %d)", PEER_EP(from),
               int(delay), int(d.clockOffset));
    dropDownload(from, club, connectionId);
    NotReceiving m;
    m.club = uint8_t(club);
    m.connectionId = connectionId;
    dispatcher_.send(from, m);
    return false;
  }
  return true;
}

// The counter rule of a Payload or AckRequest from a download's uploader.
Peer::CounterCheck Peer::checkCounter(DownloadConnection& d, uint32_t counter) {
  if (!(counter > d.maxReceived + kCounterWindow)) {
    d.counterJumped = false;
    return CounterCheck::kInWindow;
  }
  // A genuine jump (the uploader's datagrams lost by the dozen) goes on with
  // the counters that follow it; a forged one is followed by the uploader's
  // own counters inside the window, which clear it.
  if (d.counterJumped && counter > d.jumpedCounter && counter - d.jumpedCounter <= kCounterWindow)
    return CounterCheck::kConfirmedJump;
  d.counterJumped = true;
  d.jumpedCounter = counter;
  return CounterCheck::kUnconfirmedJump;
}

// The download side of a Payload: the uploader's counter and timing.
void Peer::judgeDownloadPayload(const Endpoint& from, uint32_t sequence, const Payload& m,
                                int64_t now) {
  const int club = int(sequence % kClubCount);
  DownloadConnection* d = findDownload(club, m.connectionId);
  if (d && d->endpoint != from) {
    // A copy of a chunk from elsewhere naming one of this Peer's downloads:
    // the chunk is kept when it is new, but it says nothing about the download.
    PEER_DEBUG(
        "ignoring connection %u of Payload message from endpoint %s:%d that is not its uploader",
        m.connectionId, PEER_EP(from));
    return;
  }
  if (!d) {
    NotReceiving m2;
    m2.club = uint8_t(club);
    m2.connectionId = m.connectionId;
    answer(from, m2);
    return;
  }
  switch (checkCounter(*d, m.sequenceNumber)) {
    case CounterCheck::kConfirmedJump: {
      PEER_DEBUG("sending not receiving to %s:%d (sequence number = %u, max received = %u)",
                 PEER_EP(from), m.sequenceNumber, d->maxReceived);
      NotReceiving m2;
      m2.club = uint8_t(club);
      m2.connectionId = m.connectionId;
      dispatcher_.send(from, m2);
      dropDownload(from, club, m.connectionId);
      return;
    }
    case CounterCheck::kUnconfirmedJump:
      PEER_DEBUG(
          "ignoring the connection fields of a Payload from %s:%d (sequence number = %u, "
          "max received = %u)",
          PEER_EP(from), m.sequenceNumber, d->maxReceived);
      return;
    case CounterCheck::kInWindow:
      break;
  }
  d->lastPayloadTime = now;
  if (m.sequenceNumber > d->maxReceived) {
    if (!judgeTiming(*d, from, club, m.connectionId, m.sendTime, m.sequenceNumber, now)) return;
  } else {
    // A datagram the uploader sent before the newest one seen (reordered,
    // or a copy): it shows the connection is alive, but its send time is
    // not judged, so that a replayed one cannot move the connection's
    // timing.
    d->lastReceiveTime = now;
  }
  d->receiving = true;
  if (m.sequenceNumber > d->maxReceived) d->maxReceived = m.sequenceNumber;
  // The first chunk of the download that replaced the source's.
  RetiringDownload& retiring = retiringDownload_[club];
  if (retiring.active && !retiring.covered && d == &outOfClubDownload_[club].connection) {
    retiring.covered = true;
    retiring.coveredFrom = sequence;
  }
}

bool Peer::holdsChunk(ByteView chunk, uint32_t* sequence) const {
  if (left_ || !joined_ || !pacer_ || !resequencer_) return false;
  const std::optional<crypto::ChunkHeader> header = crypto::readChunkHeader(chunk.data, chunk.size);
  if (!header || header->sessionTag != receiveSessionTag_ ||
      header->sessionTag != pacer_->sessionTag())
    return false;
  const uint32_t held = header->chunkSequence();
  if (!resequencer_->has(held)) return false;
  *sequence = held;
  return true;
}

void Peer::onPayload(const Endpoint& from, const Payload& m) {
  if (dead_ || isSource_ || !verifier_) return;
  ++payloads_;
  // A copy of a chunk already held or delivered changes nothing but the
  // download's timing: it is dropped before the (costly) verification.
  uint32_t heldSequence = 0;
  if (holdsChunk(m.chunk, &heldSequence)) {
    ++duplicatePayloads_;
    judgeDownloadPayload(from, heldSequence, m, nowLocked());
    return;
  }
  SessionTag tag{};
  uint32_t sequence = 0;
  const uint8_t* data = verifier_->verify(m.chunk.data, m.chunk.size, false, &tag, &sequence);
  if (!data) return;
  size_t dataSize = size_t(m.chunk.data + m.chunk.size - data);
  if (dataSize < 2) return;
  int club = int(sequence % kClubCount);
  if (left_ || !joined_ || !pacer_) {
    NotReceiving m2;
    m2.club = uint8_t(club);
    m2.connectionId = m.connectionId;
    answer(from, m2);
    return;
  }
  bool member = inClub_[club];
  if (tag < pacer_->sessionTag()) {
    GetHip hip;
    hip.record =
        ByteView{reinterpret_cast<const uint8_t*>(sessionRecord_.data()), sessionRecord_.size()};
    answer(from, hip);
  } else if (tag > pacer_->sessionTag()) {
    auto record = crypto::makeSessionRecord(m.chunk.data, m.chunk.size);
    if (!record) return;
    updateSession(tag, reinterpret_cast<const uint8_t*>(record->data()), record->size());
  }
  if (member && !(tag < pacer_->sessionTag())) {
    uint32_t word = uint32_t(data[0]) << 8 | data[1];
    double rate = std::pow(1.001, double(word & 0x7FFF));
    pacer_->addPayload(tag, sequence, rate, m.chunk);
  }

  judgeDownloadPayload(from, sequence, m, nowLocked());

  if (!pacer_ || tag != pacer_->sessionTag()) return;
  if (!resequencer_ || tag > receiveSessionTag_) {
    resequencer_ = std::make_unique<Resequencer>();
    receiveSessionTag_ = tag;
    ++sessionStarts_;
    post([](PeerDelegate& delegate) { delegate.sessionStarted(); });
  }
  if (tag != receiveSessionTag_) return;
  if (resequencer_->add(sequence, data, dataSize)) downloaded_ += dataSize;
  deliverMessages();
}

// ---- delivery ----

void Peer::deliverMessages() {
  if (left_ || !resequencer_) return;
  auto result = resequencer_->process();
  if (resequencer_->desperateEnded() && !isSource_) {
    sendMisc(kCommandNotifyTracker);
    PEER_DEBUG("notify tracker");
  }
  bool first = lastDeliveryTime_ == 0;
  if (!result.messages.empty()) lastDeliveryTime_ = nowLocked();
  if (result.messages.empty() && result.skipped == 0) return;
  if (!scheduler_) return;
  auto self = shared_from_this();
  uint8_t skipped = result.skipped;
  scheduler_->schedule(
      [self, messages = std::move(result.messages), skipped, first] {
        std::shared_ptr<PeerDelegate> delegate;
        bool tellSkip = false;
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          tellSkip = self->reportSkip(skipped, first);
          delegate = self->delegate_;
        }
        if (!delegate) return;
        // A step's skip lies before all of its messages (the resequencer
        // skips only while no message completed in order): the delegate
        // learns of the hole before it gets what follows it, in this call.
        // Posted, it would come after this step's messages and after every
        // step posted meanwhile.
        if (tellSkip) delegate->dataSkipped();
        for (const auto& message : messages)
          delegate->messageReceived(reinterpret_cast<const uint8_t*>(message.data()),
                                    message.size());
      },
      std::chrono::microseconds(0));
}

bool Peer::reportSkip(uint8_t skipped, bool first) {
  if (left_ || skipped == 0) return false;
  PEER_LOG(basis::log::kInfo, "skipped data to catch up");
  if (!first) {
    ++skips_;
    ++report_.skips;
  }
  // The uploader of each skipped club learns the new next number at once.
  // Clubs whose out-of-club slot is inactive (the own club among them) are
  // passed over, not an end to the walk.
  for (int c = 0; c < kClubCount; ++c) {
    if (!(skipped & (1u << c))) continue;
    const OutOfClubDownload& slot = outOfClubDownload_[c];
    if (!slot.active) continue;
    sendAckTo(slot.connection, clubHoldings(c));
  }
  return !first;
}

// ---- acknowledgements, download side ----

void Peer::sendAckTo(const DownloadConnection& d, const ClubHoldings& holdings) {
  Ack ack;
  ack.connectionId = d.connectionId;
  ack.maxReceived = d.maxReceived;
  ack.sessionTag = holdings.tag;
  ack.receivedSet = receivedSetOf(holdings);
  dispatcher_.send(d.endpoint, ack);
}

void Peer::sendAck(int club, uint32_t connectionId, uint32_t counter) {
  if (left_) return;
  DownloadConnection* d = findDownload(club, connectionId);
  if (!d) return;
  d->lastAckSentTime = nowLocked();
  if (counter > d->maxReceived) d->maxReceived = counter;
  sendAckTo(*d, clubHoldings(club));
}

void Peer::onAckRequest(const Endpoint& from, const AckRequest& m) {
  if (left_) return;
  int club = m.club;
  DownloadConnection* d = findDownload(club, m.connectionId);
  if (d && d->endpoint != from) d = nullptr;  // only the uploader speaks for its connection
  NotReceiving refusal;
  refusal.club = m.club;
  refusal.connectionId = m.connectionId;
  if (!d) {
    PEER_DEBUG("sending not receiving to %s:%d (club = %d, connection id = %u)", PEER_EP(from),
               club, m.connectionId);
    answer(from, refusal);
    return;
  }
  switch (checkCounter(*d, m.sequenceNumber)) {
    case CounterCheck::kConfirmedJump:
      PEER_DEBUG("sending not receiving to %s:%d (sequence number = %u, max received = %u)",
                 PEER_EP(from), m.sequenceNumber, d->maxReceived);
      dispatcher_.send(from, refusal);
      dropDownload(from, club, m.connectionId);
      return;
    case CounterCheck::kUnconfirmedJump:
      PEER_DEBUG("ignoring AckRequest from %s:%d (sequence number = %u, max received = %u)",
                 PEER_EP(from), m.sequenceNumber, d->maxReceived);
      return;
    case CounterCheck::kInWindow:
      break;
  }
  d->lastReceiveTime = nowLocked();
  d->receiving = true;
  sendAck(club, m.connectionId, m.sequenceNumber);
}

void Peer::periodicAckTick() {
  if (left_) return;
  schedule(kPeriodicAckPeriod, [](Peer& p) { p.periodicAckTick(); });
  int64_t now = nowLocked();
  for (int c = 0; c < kClubCount; ++c) {
    // A download that has not received yet is left out: its uploader may
    // not have made the upload yet (the Receiving that asks for it carries
    // the same holdings and is repeated), and an Ack that overtook it would
    // be refused and end the download.
    std::vector<DownloadConnection*> due;
    auto dueNow = [&](const DownloadConnection& d) {
      return d.receiving && d.lastAckSentTime + kPeriodicAckPeriod < now;
    };
    for (auto& [id, d] : inClubDownloads_[c])
      if (dueNow(d)) due.push_back(&d);
    if (outOfClubDownload_[c].active && dueNow(outOfClubDownload_[c].connection))
      due.push_back(&outOfClubDownload_[c].connection);
    if (retiringDownload_[c].active && dueNow(retiringDownload_[c].connection))
      due.push_back(&retiringDownload_[c].connection);
    if (due.empty()) continue;
    ClubHoldings holdings = clubHoldings(c);
    for (DownloadConnection* d : due) {
      d->lastAckSentTime = now;
      sendAckTo(*d, holdings);
    }
  }
}

// ---- acknowledgements, upload side ----

void Peer::onAck(const Endpoint& from, const Ack& m) {
  if (dead_) return;
  int club = int(m.receivedSet.base % kClubCount);
  if (!left_ && joined_) {
    auto it = uploads_[club].find(m.connectionId);
    if (it != uploads_[club].end() && it->second.endpoint == from) {
      it->second.lastAckTime = nowLocked();
      if (pacer_) {
        pacer_->acknowledge(m.sessionTag, club, m.connectionId, m.receivedSet.numbers,
                            m.receivedSet.base, m.maxReceived);
        const SessionTag& own = pacer_->sessionTag();
        if (m.sessionTag > own && !IsZero(own)) {
          ProveIt prove;
          prove.club = uint8_t(club);
          prove.connectionId = m.connectionId;
          dispatcher_.send(from, prove);
        }
      }
      return;
    }
  }
  PEER_DEBUG("rejecting AckMessage from %s:%d", PEER_EP(from));
  NotUploading refusal;
  refusal.club = uint8_t(club);
  refusal.connectionId = m.connectionId;
  refusal.reason = (left_ || !joined_) ? kNotUploadingNotJoined : kNotUploadingUnknown;
  answer(from, refusal);
}

}  // namespace p2p
