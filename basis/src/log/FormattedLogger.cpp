#include "basis/log/FormattedLogger.h"

namespace basis::log {

FormattedLogger::FormattedLogger() : formatter_(std::make_shared<StandardFormatter>()) {}

FormattedLogger::FormattedLogger(std::shared_ptr<FormatterInterface> formatter)
    : formatter_(formatter ? std::move(formatter) : std::make_shared<StandardFormatter>()) {}

void FormattedLogger::log(Message message) {
  const std::string line = formatter_->format(message);
  write(message.level, line);
}

}  // namespace basis::log
