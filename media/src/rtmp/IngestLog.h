#pragma once
// Every log line of the RTMP ingest (connection, handshake, sequence-header
// checks, library messages) names one source, so that a reader of the log
// sees the ingest as one component whatever file the line comes from.
#include "basis/log/Log.h"

namespace media::rtmp::detail {
inline constexpr const char* kIngestLogSource = "media/src/rtmp/IngestServer";
}  // namespace media::rtmp::detail

#define INGEST_LOG(level, ...)                                                           \
  ::basis::log::LogFormatted((level), ::media::rtmp::detail::kIngestLogSource, __LINE__, \
                             __VA_ARGS__)
