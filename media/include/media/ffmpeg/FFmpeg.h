#pragma once
// Process-wide FFmpeg set-up and the bridge from FFmpeg's log to ours.
#include <cstdarg>
#include <optional>

namespace media::ffmpeg {

// Installs `LogCallback` and initialises FFmpeg's network layer, once per
// process; concurrent first callers wait for the one that runs it. Later calls
// return at once.
void EnsureInitialized();

// FFmpeg's log callback: maps FFmpeg's level to ours, drops what our level
// threshold filters, formats into a 512-byte buffer and logs it as
// "FFmpeg: ..." without trailing white space, or "FFmpeg (truncated): ..."
// with the first 511 characters of a longer message. The context is unused.
void LogCallback(void* context, int level, const char* format, va_list arguments);

// Our log level for an FFmpeg level: ERROR for -7..16, INFO for 17..32, DEBUG
// for 33..47; none (never logged) for the rest.
std::optional<int> MapLogLevel(int ffmpegLevel);

}  // namespace media::ffmpeg
