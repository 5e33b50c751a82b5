#pragma once
// The source's packetizer: collects stream messages into one byte stream and,
// at each flush, cuts what was collected into signed chunks.
//
// Message stream: each message is a 3-byte big-endian length n followed by
// its n bytes, with no gaps. Chunk data: a 2-byte big-endian rate word (bit 15
// set on the last chunk of a flush; bits 0-14 the rate exponent x, standing
// for 1.001^x chunks per second) followed by the next bytes of the stream. A
// flush takes exactly the bytes appended since the previous one, so it starts
// and ends on message boundaries; inside it a message, and its length field,
// may be split between consecutive chunks.
//
// The packetizer does no I/O and reads no clock: the owner passes "now"
// (microseconds of its clock) to the constructor and to every flush.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/crypto/Keys.h"

namespace p2p {

class Packetizer {
 public:
  // The longest message the 3-byte length field can carry.
  static constexpr size_t kMaxMessageSize = 0xFFFFFF;
  static constexpr size_t kLengthFieldSize = 3;
  // Chunk budget: a chunk with a full path stays near this size.
  static constexpr size_t kChunkBudget = 1220;
  static constexpr size_t kRateWordSize = 2;
  static constexpr uint16_t kLastOfFlushBit = 0x8000;
  static constexpr uint16_t kMaxRateExponent = 0x7FFF;
  // The owner flushes this often (microseconds).
  static constexpr int64_t kFlushInterval = 250000;
  // Sequence number of the first chunk a source produces.
  static constexpr uint32_t kFirstSequence = 30;
  // Bytes waiting for the next flush, at most. A flush takes what the
  // stream produced in the last 250 ms: a few megabytes for the heaviest
  // real video, key frames included. Room for four of the longest messages
  // is far beyond that; a message that would pass it is refused, so a
  // runaway producer cannot grow the source's memory without limit.
  static constexpr size_t kMaxPendingBytes = 4 * (kMaxMessageSize + kLengthFieldSize);
  // Refused messages are logged at a flush, with their count, at most this
  // often (microseconds).
  static constexpr int64_t kRefusalReportInterval = 10'000'000;

  // `now`: the owner's clock in microseconds; the first flush measures the
  // production rate from here. `maxPendingBytes`: the bound on what waits
  // for a flush (tests choose a small one).
  Packetizer(const crypto::SecretKey& secretKey, const crypto::SessionTag& sessionTag, int64_t now,
             size_t maxPendingBytes = kMaxPendingBytes);

  Packetizer(const Packetizer&) = delete;
  Packetizer& operator=(const Packetizer&) = delete;

  // Appends one message with its length field. A message longer than
  // kMaxMessageSize cannot be framed: it is refused (false) with a log line
  // and the stream is left unchanged. So is a message that would take the
  // bytes waiting for the flush past the bound; those are counted and
  // logged at a flush (see kRefusalReportInterval).
  bool send(const uint8_t* data, size_t size);

  // Cuts everything appended since the last flush into chunks, signed as
  // batches under the secret key, and returns them in order. Chunk i has
  // sequence number firstSequence + i. Empty when nothing was appended.
  std::vector<std::string> flush(uint32_t firstSequence, int64_t now);

  // Chunks per second produced, as estimated at the last flush.
  double rate() const;
  // Bytes appended and not yet flushed.
  size_t pendingBytes() const;
  uint64_t estimatedMemoryUsage() const;
  // Messages and their bytes refused for the bound on waiting bytes, in all.
  uint64_t refusedMessages() const;
  uint64_t refusedBytes() const;

  // The rate exponent x = ceil(log_1.001(rate)), kept to 0..0x7FFF (a rate
  // below one chunk per second, or none yet, gives 0).
  static uint16_t rateExponent(double rate);

 private:
  const size_t maxPendingBytes_;
  mutable std::mutex bufferLock_;
  // Guarded by bufferLock_:
  std::string buffer_;
  uint64_t refusedMessages_ = 0;
  uint64_t refusedBytes_ = 0;
  uint64_t unreportedMessages_ = 0;
  uint64_t unreportedBytes_ = 0;

  mutable std::mutex flushLock_;  // held for a whole flush; guards the fields below
  const crypto::SecretKey secretKey_;
  const crypto::SessionTag sessionTag_;
  int64_t lastFlushTime_;
  double rate_ = 0;
  bool refusalReported_ = false;
  int64_t lastRefusalReport_ = 0;
};

}  // namespace p2p
