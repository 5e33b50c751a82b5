#include "p2p/Packetizer.h"

#include <algorithm>
#include <cmath>

#include "basis/log/Log.h"
#include "p2p/crypto/BatchSigner.h"
#include "p2p/crypto/Chunk.h"

namespace p2p {

namespace {

// Used only when a flush is so large that even a depth-20 tree would not keep
// chunks within the budget (about 900 MB); every batch is cut to at most
// kMaxBatchCount chunks anyway, whose paths are far shorter.
constexpr size_t kDeepestOverhead = crypto::kBaseChunkOverhead + crypto::kShortHashSize * 20;

}  // namespace

Packetizer::Packetizer(const crypto::SecretKey& secretKey, const crypto::SessionTag& sessionTag,
                       int64_t now, size_t maxPendingBytes)
    : maxPendingBytes_(maxPendingBytes),
      secretKey_(secretKey),
      sessionTag_(sessionTag),
      lastFlushTime_(now) {}

bool Packetizer::send(const uint8_t* data, size_t size) {
  if (size > kMaxMessageSize) {
    BASIS_LOG(basis::log::kWarning,
              "refusing a stream message of {} bytes: the length field holds at most {}", size,
              kMaxMessageSize);
    return false;
  }
  const char length[kLengthFieldSize] = {static_cast<char>(size >> 16),
                                         static_cast<char>(size >> 8), static_cast<char>(size)};
  std::lock_guard<std::mutex> lock(bufferLock_);
  if (buffer_.size() + kLengthFieldSize + size > maxPendingBytes_) {
    ++refusedMessages_;
    refusedBytes_ += size;
    ++unreportedMessages_;
    unreportedBytes_ += size;
    return false;
  }
  buffer_.append(length, kLengthFieldSize);
  if (size) buffer_.append(reinterpret_cast<const char*>(data), size);
  return true;
}

uint16_t Packetizer::rateExponent(double rate) {
  // Below (or at) one chunk per second, and for no estimate at all, the
  // logarithm is not positive: write 0, the slowest rate the word can express.
  if (!(rate > 1.0)) return 0;
  double x = std::ceil(std::log(rate) / std::log(1.001));
  if (!(x < kMaxRateExponent)) return kMaxRateExponent;
  return static_cast<uint16_t>(x);
}

std::vector<std::string> Packetizer::flush(uint32_t firstSequence, int64_t now) {
  std::string stream;
  uint64_t refusedMessages = 0, refusedBytes = 0;
  std::lock_guard<std::mutex> lock(flushLock_);
  const bool reportDue =
      !refusalReported_ || now - lastRefusalReport_ >= kRefusalReportInterval;
  {
    std::lock_guard<std::mutex> bufferLock(bufferLock_);
    stream.swap(buffer_);
    if (reportDue && unreportedMessages_ > 0) {
      refusedMessages = unreportedMessages_;
      refusedBytes = unreportedBytes_;
      unreportedMessages_ = 0;
      unreportedBytes_ = 0;
    }
  }
  if (refusedMessages > 0) {
    BASIS_LOG(basis::log::kWarning,
              "refused {} stream messages ({} bytes): more than {} bytes were waiting for a flush",
              refusedMessages, refusedBytes, maxPendingBytes_);
    refusalReported_ = true;
    lastRefusalReport_ = now;
  }
  const double elapsed = static_cast<double>(now - lastFlushTime_) / 1e6;
  lastFlushTime_ = now;
  if (stream.empty()) return {};

  const size_t total = stream.size();
  size_t overhead = crypto::chooseOverhead(kChunkBudget, total);
  if (overhead == 0) overhead = kDeepestOverhead;
  const size_t room = kChunkBudget - kRateWordSize - overhead;
  const size_t chunkCount = (total + room - 1) / room;

  // Two flushes at the same instant give no time base for a rate; the
  // estimate then stays as it was.
  if (elapsed > 0) {
    double current = static_cast<double>(chunkCount) / elapsed;
    if (rate_ > current) current += std::pow(0.25, elapsed) * (rate_ - current);
    rate_ = current;
  }
  const uint16_t exponent = rateExponent(rate_);

  std::string piece;
  auto pieceOf = [&](size_t i) -> crypto::ConstBytes {
    uint16_t word = exponent;
    if (i + 1 == chunkCount) word |= kLastOfFlushBit;
    const size_t begin = i * room;
    const size_t end = std::min(total, begin + room);
    piece.assign({static_cast<char>(word >> 8), static_cast<char>(word & 0xFF)});
    piece.append(stream, begin, end - begin);
    return {reinterpret_cast<const uint8_t*>(piece.data()), piece.size()};
  };

  std::vector<std::string> chunks;
  chunks.reserve(chunkCount);
  // One signature per batch; a flush of more chunks than one batch can hold
  // (tens of megabytes in one interval) is signed as consecutive batches.
  for (size_t first = 0; first < chunkCount; first += crypto::kMaxBatchCount) {
    const uint32_t count =
        static_cast<uint32_t>(std::min<size_t>(crypto::kMaxBatchCount, chunkCount - first));
    const bool signed_ = crypto::signBatch(
        secretKey_, sessionTag_, firstSequence + static_cast<uint32_t>(first), count,
        [&](uint32_t index) { return pieceOf(first + index); },
        [&](uint32_t, std::string&& chunk) { chunks.push_back(std::move(chunk)); });
    if (!signed_) {
      // Returning part of a flush would leave receivers inside a message;
      // the whole flush is dropped instead.
      BASIS_LOG(basis::log::kError, "unable to sign a flush of {} chunks; {} stream bytes dropped",
                chunkCount, total);
      return {};
    }
  }
  return chunks;
}

double Packetizer::rate() const {
  std::lock_guard<std::mutex> lock(flushLock_);
  return rate_;
}

size_t Packetizer::pendingBytes() const {
  std::lock_guard<std::mutex> lock(bufferLock_);
  return buffer_.size();
}

uint64_t Packetizer::refusedMessages() const {
  std::lock_guard<std::mutex> lock(bufferLock_);
  return refusedMessages_;
}

uint64_t Packetizer::refusedBytes() const {
  std::lock_guard<std::mutex> lock(bufferLock_);
  return refusedBytes_;
}

uint64_t Packetizer::estimatedMemoryUsage() const {
  std::lock_guard<std::mutex> lock(bufferLock_);
  return buffer_.size() + 296;
}

}  // namespace p2p
