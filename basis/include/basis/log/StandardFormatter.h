#pragma once
// The line shape of every log file.
#include <string>

#include "basis/log/Formatter.h"

namespace basis::log {

// "[1970-01-01 00:00:00.500] INFO basis/src/log/FileLogger:12 text": UTC date
// and time with milliseconds, level name ("???" for levels outside 0 to 3),
// source and line, message. No line end.
class StandardFormatter : public FormatterInterface {
 public:
  std::string format(const Message& message) const override;
};

// The level names the standard formatter prints.
const char* LevelName(Level level);

}  // namespace basis::log
