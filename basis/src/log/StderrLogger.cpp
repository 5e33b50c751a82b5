#include "basis/log/StderrLogger.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace basis::log {

StderrLogger::StderrLogger() = default;

StderrLogger::StderrLogger(std::string program, Level minimum)
    : FormattedLogger(std::make_shared<ProgramNameFormatter>(std::move(program))),
      minimum_(minimum) {}

void StderrLogger::log(Message message) {
  if (message.level < minimum_) return;
  FormattedLogger::log(std::move(message));
}

void StderrLogger::write(Level, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

std::string ProgramNameFormatter::format(const Message& message) const {
  return program_ + ": " + message.text;
}

}  // namespace basis::log
