#include "basis/log/FormattedLogger.h"

#include <ctime>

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

  // gmtime_r: the formatter runs on many threads at once.
  char date[40] = "-";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || std::strftime(date, sizeof date, "%F %T", &tm) == 0) {
    std::snprintf(date, sizeof date, "-");
  }
  return FormatMessagePrintf("[%s.%03d] %s %s:%u %s", static_cast<const char*>(date), millis,
                             LevelName(message.level), message.file, message.line, message.text);
}

FormattedLogger::FormattedLogger() : formatter_(std::make_shared<StandardFormatter>()) {}

FormattedLogger::FormattedLogger(std::shared_ptr<FormatterInterface> formatter)
    : formatter_(formatter ? std::move(formatter) : std::make_shared<StandardFormatter>()) {}

void FormattedLogger::log(Message message) {
  const std::string line = formatter_->format(message);
  write(message.level, line);
}

}  // namespace basis::log
