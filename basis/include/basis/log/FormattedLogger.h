#pragma once
// Loggers that turn each record into one line of text through a formatter.
#include <memory>
#include <string>

#include "basis/log/Log.h"

namespace basis::log {

class FormatterInterface {
 public:
  virtual ~FormatterInterface() = default;
  // Called from any number of threads at once; must not keep state between calls.
  virtual std::string format(const Message& message) const = 0;
};

// "[1970-01-01 00:00:00.500] INFO basis/src/log/FileLogger:12 text": UTC date
// and time with milliseconds, level name ("???" for levels outside 0 to 3),
// source and line, message. No line end.
class StandardFormatter : public FormatterInterface {
 public:
  std::string format(const Message& message) const override;
};

// The level names the standard formatter prints.
const char* LevelName(Level level);

// Formats on the calling thread, outside any lock, then hands the line to
// `write`, which subclasses implement and serialise as they need.
class FormattedLogger : public LoggerInterface {
 public:
  FormattedLogger();
  // An empty formatter is replaced by a StandardFormatter.
  explicit FormattedLogger(std::shared_ptr<FormatterInterface> formatter);

  void log(Message message) override;

 protected:
  virtual void write(Level level, const std::string& line) = 0;

 private:
  std::shared_ptr<FormatterInterface> formatter_;
};

}  // namespace basis::log
