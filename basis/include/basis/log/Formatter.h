#pragma once
// Turns a log record into one line of text.
#include <string>

#include "basis/log/Log.h"

namespace basis::log {

class FormatterInterface {
 public:
  virtual ~FormatterInterface() = default;
  // Called from any number of threads at once; must not keep state between calls.
  virtual std::string format(const Message& message) const = 0;
};

}  // namespace basis::log
