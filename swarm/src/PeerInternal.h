#pragma once
// Helpers shared by the Peer's source files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/Messages.h"

namespace p2p {

// Misc commands sent to the tracker.
constexpr uint32_t kCommandLiveViewersCount = 2;
constexpr uint32_t kCommandNotifyTracker = 4;
constexpr uint32_t kCommandSwarmBitrateOld = 8;
constexpr uint32_t kCommandSwarmBitrateWallet = 24;
constexpr uint32_t kCommandIsStreamerOnline = 32;

// Periods of the Peer's timers, in microseconds.
constexpr int64_t kPacerSendPeriod = 50'000;
constexpr int64_t kPacerMaintenancePeriod = 1'000'000;
constexpr int64_t kAckRequestPeriod = 100'000;
constexpr int64_t kPeriodicAckPeriod = 300'000;
constexpr int64_t kSweepPeriod = 100'000;
// How long a search for the peers of a club collects answers.
constexpr int64_t kSearchDuration = 800'000;

// A viewer whose last delivery is older than this turns desperate.
constexpr int64_t kDesperateAfter = 1'999'999;

// In-club connections a viewer seeks in each direction before its club's
// peer search may stop.
constexpr size_t kConnectionsWanted = 2;

// NotUploading reason of a peer that leaves.
constexpr uint8_t kNotUploadingLeaving = 2;

inline std::string HexText(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

// The seconds part of a session tag, as logs print a session.
inline uint32_t SessionSeconds(const SessionTag& tag) {
  return uint32_t(tag[0]) << 24 | uint32_t(tag[1]) << 16 | uint32_t(tag[2]) << 8 | tag[3];
}

}  // namespace p2p
