#pragma once
// Process-wide health values of the swarm engine, shared by every Peer of the
// process: the swarm bitrate the tracker last reported, the swarm status, and
// the zero-bitrate check.
#include <cstdint>

namespace p2p {

// Swarm status codes.
constexpr int32_t kSwarmStatusNormal = 0;
constexpr int32_t kSwarmStatusMassivePayloads = 1;
constexpr int32_t kSwarmStatusJoinTimedOut = 2;
constexpr int32_t kSwarmStatusZeroBitrate = 4;
constexpr int32_t kSwarmStatusStreamerOffline = 8;

// Number of consecutive zero-bitrate reports tolerated before the status
// becomes 4; 0 switches the check off. Written once at start-up (the
// "-btcheck" option), before any Peer exists.
extern uint8_t gZeroBitrateThreshold;

// Stores the tracker's bitrate report and runs the zero-bitrate check.
void SetSwarmBitrate(uint32_t bitrate);
uint32_t SwarmBitrate();
int32_t SwarmStatus();
void SetSwarmStatus(int32_t status);
uint8_t ZeroBitrateCount();

// A received set of `bits` bits went over its limit: sets status 1 and logs
// a warning at most once a second across the process. `nowNanos` is the
// monotonic time; the warning is due when at least a second has passed since
// the last one (only one of several racing threads logs).
void ReportMassivePayloads(uint64_t bits, int64_t nowNanos);
void ReportMassivePayloads(uint64_t bits);

// For tests: puts every value back to its start (threshold untouched).
void ResetSwarmHealthForTesting();

}  // namespace p2p
