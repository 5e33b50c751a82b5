#include "basis/log/Log.h"

#include <chrono>

namespace basis::log {

std::atomic<int> gLevel{kInfo};

namespace {
std::shared_ptr<LoggerInterface>& Installed() {
  // Built on first use so that logging from other static initialisers works.
  static std::shared_ptr<LoggerInterface> logger = std::make_shared<NullLogger>();
  return logger;
}
}  // namespace

// The installed logger is read and replaced atomically: a thread that is
// logging holds its own reference, so replacing the logger never frees one
// that is still in use.
void SetLogger(std::shared_ptr<LoggerInterface> logger) {
  if (!logger) logger = std::make_shared<NullLogger>();
  std::atomic_exchange(&Installed(), std::move(logger));
  // The previous logger is released here, or by the last thread still using it.
}

std::shared_ptr<LoggerInterface> GetLogger() { return std::atomic_load(&Installed()); }

int64_t NowTicks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Log(Level level, const char* file, unsigned int line, std::string text) {
  Message message;
  message.level = level;
  message.file = file;
  message.line = line;
  message.text = std::move(text);
  message.time = NowTicks();
  std::atomic_load(&Installed())->log(std::move(message));
}

}  // namespace basis::log
