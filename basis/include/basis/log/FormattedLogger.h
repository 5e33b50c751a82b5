#pragma once
// Loggers that turn each record into one line of text through a formatter.
#include <memory>
#include <string>

#include "basis/log/Formatter.h"
#include "basis/log/Log.h"
#include "basis/log/StandardFormatter.h"

namespace basis::log {

// Formats on the calling thread, outside any lock, then hands the line to
// `write`, which subclasses implement and serialise as they need.
class FormattedLogger : public LoggerInterface {
 public:
  // Uses a StandardFormatter.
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
