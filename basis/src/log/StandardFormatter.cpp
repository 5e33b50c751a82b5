#include "basis/log/StandardFormatter.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace basis::log {

const char* LevelName(Level level) {
  switch (level) {
    case kDebug:
      return "DEBUG";
    case kInfo:
      return "INFO";
    case kWarning:
      return "WARNING";
    case kError:
      return "ERROR";
    default:
      return "???";
  }
}

std::string StandardFormatter::format(const Message& message) const {
  constexpr int64_t kTicksPerSecond = 10'000'000;
  const int64_t seconds = message.time / kTicksPerSecond;
  const int64_t millis = (message.time % kTicksPerSecond) / 10'000;

  // The date text changes once a second; each thread keeps its last one
  // (the formatter runs on many threads at once, hence gmtime_r and no
  // shared cache).
  struct DateCache {
    int64_t seconds = INT64_MIN;
    char text[40] = "";
  };
  thread_local DateCache cache;
  if (cache.seconds != seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr ||
        std::strftime(cache.text, sizeof cache.text, "%F %T", &tm) == 0) {
      std::snprintf(cache.text, sizeof cache.text, "-");
    }
    cache.seconds = seconds;
  }
  // The fixed shape "[%s.%03d] %s %s:%u %s", assembled directly: this runs
  // for every line written.
  const char* level = LevelName(message.level);
  const char* file = message.file ? message.file : "";
  std::string line;
  line.reserve(64 + std::strlen(file) + message.text.size());
  line += '[';
  line += cache.text;
  line += '.';
  if (millis >= 0 && millis < 1000) {
    line += static_cast<char>('0' + millis / 100);
    line += static_cast<char>('0' + millis / 10 % 10);
    line += static_cast<char>('0' + millis % 10);
  } else {
    line += std::to_string(millis);
  }
  line += "] ";
  line += level;
  line += ' ';
  line += file;
  line += ':';
  char number[16];
  const auto end = std::to_chars(number, number + sizeof number, message.line).ptr;
  line.append(number, end);
  line += ' ';
  line += message.text;
  return line;
}

}  // namespace basis::log
