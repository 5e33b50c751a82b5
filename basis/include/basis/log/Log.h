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
#include <cstddef>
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

namespace basis::log::detail {

// A call site's source name, made at compile time from its file path: the
// path relative to the repository root (VARNO_SOURCE_ROOT, set by the build)
// without its extension, e.g. "basis/src/net/UDPSocket". A path outside the
// root keeps its whole text minus the extension.
template <std::size_t N>
struct SourceName {
  char text[N] = {};
};

template <std::size_t N>
constexpr SourceName<N> MakeSourceName(const char (&path)[N]) {
#ifdef VARNO_SOURCE_ROOT
  constexpr const char* root = VARNO_SOURCE_ROOT "/";
#else
  constexpr const char* root = "";
#endif
  std::size_t begin = 0;
  while (root[begin] != '\0' && begin < N - 1 && root[begin] == path[begin]) ++begin;
  if (root[begin] != '\0') begin = 0;
  std::size_t end = N - 1;
  for (std::size_t i = N - 1; i > begin; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  }
  SourceName<N> name;
  for (std::size_t i = begin; i < end; ++i) name.text[i - begin] = path[i];
  return name;
}

}  // namespace basis::log::detail

// The source name of the call site; a file may define its own before logging.
#define BASIS_LOG_SOURCE                                                          \
  ([]() -> const char* {                                                          \
    static constexpr auto kName = ::basis::log::detail::MakeSourceName(__FILE__); \
    return kName.text;                                                            \
  }())

#define BASIS_LOG(level, ...) \
  ::basis::log::LogFormatted((level), BASIS_LOG_SOURCE, __LINE__, __VA_ARGS__)
#define BASIS_LOGF(level, ...) \
  ::basis::log::LogFormattedPrintf((level), BASIS_LOG_SOURCE, __LINE__, __VA_ARGS__)
