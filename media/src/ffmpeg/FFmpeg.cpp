#include "media/ffmpeg/FFmpeg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "basis/log/Log.h"

namespace media::ffmpeg {
namespace {

constexpr size_t kLogBufferSize = 512;

bool isTrailingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<int> MapLogLevel(int ffmpegLevel) {
  if (ffmpegLevel < -7 || ffmpegLevel >= 48) return std::nullopt;
  if (ffmpegLevel <= 16) return basis::log::kError;
  if (ffmpegLevel <= 32) return basis::log::kInfo;
  return basis::log::kDebug;
}

void LogCallback(void* /*context*/, int level, const char* format, va_list arguments) {
  const std::optional<int> mapped = MapLogLevel(level);
  if (!mapped || !basis::log::Enabled(*mapped) || format == nullptr) return;

  char buffer[kLogBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  const int result = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  if (result < 0) {
    BASIS_LOG(basis::log::kError, "vsnprintf encoding error for format string: {}", format);
    return;
  }
  if (size_t(result) >= kLogBufferSize) {
    // vsnprintf kept the first 511 characters; they are shown as they stand.
    BASIS_LOG(*mapped, "FFmpeg (truncated): {0:.{1}}", buffer, int(kLogBufferSize));
    return;
  }
  size_t n = size_t(result);
  while (n > 0 && isTrailingSpace(buffer[n - 1])) --n;
  BASIS_LOG(*mapped, "FFmpeg: {0:.{1}}", buffer, int(n));
}

void EnsureInitialized() {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      av_log_set_callback(&LogCallback);
      avformat_network_init();
    });
  } catch (const std::system_error&) {
    std::abort();
  }
}

}  // namespace media::ffmpeg
