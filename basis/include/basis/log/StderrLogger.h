#pragma once
// The command-line tools' logger: one line per record on standard error.
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "basis/log/FormattedLogger.h"

namespace basis::log {

// Each line is written whole under the logger's mutex, so lines logged by
// several threads at once never interleave. Records below `minimum` are
// dropped (the process-wide level in gLevel applies before them).
class StderrLogger : public FormattedLogger {
 public:
  // Every record, as the standard formatter's line.
  StderrLogger();
  // Records at `minimum` and above, as "<program>: <text>".
  StderrLogger(std::string program, Level minimum);

  void log(Message message) override;

 protected:
  void write(Level level, const std::string& line) override;

 private:
  const Level minimum_ = std::numeric_limits<Level>::min();
  std::mutex mutex_;
};

// "<program>: <text>", the shape of a tool's own error lines.
class ProgramNameFormatter : public FormatterInterface {
 public:
  explicit ProgramNameFormatter(std::string program) : program_(std::move(program)) {}
  std::string format(const Message& message) const override;

 private:
  const std::string program_;
};

}  // namespace basis::log
