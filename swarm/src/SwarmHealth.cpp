#include "p2p/SwarmHealth.h"

#include <atomic>

#include "basis/Time.h"
#include "basis/log/Log.h"

namespace p2p {

uint8_t gZeroBitrateThreshold = 0;

namespace {
// Shared by every Peer of the process. Atomics, so that Peers on different
// service threads may touch them at once; no ordering is needed.
std::atomic<uint32_t> gSwarmBitrate{0};
std::atomic<int32_t> gSwarmStatus{0};
std::atomic<uint8_t> gZeroBitrateCount{0};
std::atomic<int64_t> gLastMassivePayloadsReport{0};
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

void SetSwarmBitrate(uint32_t bitrate) {
  gSwarmBitrate.store(bitrate, kRelaxed);
  if (gZeroBitrateThreshold == 0) return;
  if (bitrate != 0) {
    BASIS_LOGF(basis::log::kDebug, "swarm bitrate: %d", bitrate);
    gZeroBitrateCount.store(0, kRelaxed);
    if (gSwarmStatus.load(kRelaxed) == kSwarmStatusZeroBitrate) {
      BASIS_LOGF(basis::log::kDebug, "zero bitrate error reset");
      gSwarmStatus.store(kSwarmStatusNormal, kRelaxed);
    }
    return;
  }
  BASIS_LOGF(basis::log::kWarning, "swarm bitrate: %d", bitrate);
  const uint8_t count = gZeroBitrateCount.load(kRelaxed);
  if (count < gZeroBitrateThreshold) {
    gZeroBitrateCount.store(static_cast<uint8_t>(count + 1), kRelaxed);
  } else {
    BASIS_LOGF(basis::log::kWarning, "zero bitrate error occured");
    gSwarmStatus.store(kSwarmStatusZeroBitrate, kRelaxed);
  }
}

uint32_t SwarmBitrate() { return gSwarmBitrate.load(kRelaxed); }
int32_t SwarmStatus() { return gSwarmStatus.load(kRelaxed); }
void SetSwarmStatus(int32_t status) { gSwarmStatus.store(status, kRelaxed); }
uint8_t ZeroBitrateCount() { return gZeroBitrateCount.load(kRelaxed); }

void ReportMassivePayloads(uint64_t bits, int64_t nowNanos) {
  gSwarmStatus.store(kSwarmStatusMassivePayloads, kRelaxed);
  if (!basis::log::Enabled(basis::log::kWarning)) return;
  int64_t last = gLastMassivePayloadsReport.load(kRelaxed);
  if (nowNanos - last < 1000000000) return;
  if (!gLastMassivePayloadsReport.compare_exchange_strong(last, nowNanos, kRelaxed)) return;
  BASIS_LOG(basis::log::kWarning, "Massive payloadsHad size: {}", bits);
}

void ReportMassivePayloads(uint64_t bits) {
  gSwarmStatus.store(kSwarmStatusMassivePayloads, kRelaxed);
  // The clock is read only when the line could be logged.
  if (!basis::log::Enabled(basis::log::kWarning)) return;
  ReportMassivePayloads(bits, basis::PerformanceCounterNanos());
}

void ResetSwarmHealthForTesting() {
  gSwarmBitrate.store(0, kRelaxed);
  gSwarmStatus.store(0, kRelaxed);
  gZeroBitrateCount.store(0, kRelaxed);
  gLastMassivePayloadsReport.store(0, kRelaxed);
}

}  // namespace p2p
