#pragma once
// The process-wide log call.
//
// Every component logs through `Log`. A message of level L is formatted and
// written only when L >= gLevel; below it the cost is one atomic load and a
// compare. Two front-ends format the text: `LogFormatted` with "{}" fields,
// `LogFormattedPrintf` with printf conversions. A format text the formatter
// rejects is logged as it stands, placeholders included.
//
// Use the macros at call sites: they pass the call site's source name
// ("basis/src/net/UDPSocket") and line.
//   BASIS_LOG(basis::log::kInfo, "joined club {}", club);
//   BASIS_LOGF(basis::log::kWarning, "%s:%u unreachable", host, port);
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "basis/log/LogFormat.h"

namespace basis::log {

using Level = int;
constexpr Level kDebug = 0;
constexpr Level kInfo = 1;
constexpr Level kWarning = 2;
constexpr Level kError = 3;

// The log record handed to the installed logger.
struct Message {
  Level level = kInfo;
  const char* file = "";  // static storage, not owned
  unsigned int line = 0;
  std::string text;
  int64_t time = 0;  // wall clock, 100-ns ticks since 1970-01-01 00:00:00 UTC
};

class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;
  // Called from any number of threads at once; implementations serialise
  // what they need to.
  virtual void log(Message message) = 0;
};

class NullLogger : public LoggerInterface {
 public:
  void log(Message) override {}
};

// Process-wide minimum level, INFO at start. Written only with exchanges.
extern std::atomic<int> gLevel;

// Installs `logger` (an empty pointer installs a NullLogger). Not thread-safe
// against concurrent logging: the program installs its loggers at start-up,
// before other threads exist. The previous logger is released after the new
// one is in place.
void SetLogger(std::shared_ptr<LoggerInterface> logger);
std::shared_ptr<LoggerInterface> GetLogger();

// Wall-clock time in 100-ns ticks since 1970, as stamped on each record.
int64_t NowTicks();

// The central call: stamps the time and hands the record to the logger. It
// does no level test of its own; `text` is consumed.
void Log(Level level, const char* file, unsigned int line, std::string text);

inline bool Enabled(Level level) { return level >= gLevel.load(std::memory_order_relaxed); }

template <typename... Args>
void LogFormatted(Level level, const char* file, unsigned int line, const char* format,
                  const Args&... args) {
  if (!Enabled(level)) return;
  Log(level, file, line, FormatMessage(format, args...));
}

template <typename... Args>
void LogFormattedPrintf(Level level, const char* file, unsigned int line, const char* format,
                        const Args&... args) {
  if (!Enabled(level)) return;
  Log(level, file, line, FormatMessagePrintf(format, args...));
}

}  // namespace basis::log

#ifdef VARNO_LOG_SOURCE
#define BASIS_LOG_SOURCE VARNO_LOG_SOURCE
#else
#define BASIS_LOG_SOURCE __FILE__
#endif

#define BASIS_LOG(level, ...) \
  ::basis::log::LogFormatted((level), BASIS_LOG_SOURCE, __LINE__, __VA_ARGS__)
#define BASIS_LOGF(level, ...) \
  ::basis::log::LogFormattedPrintf((level), BASIS_LOG_SOURCE, __LINE__, __VA_ARGS__)
