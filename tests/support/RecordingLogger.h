#pragma once
// A logger that keeps every record, for tests that check log lines. Install
// it with ScopedRecordingLogger, which restores a silent logger afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "basis/log/Log.h"

namespace varno::test {

// A log record with the given fields, as the log call would hand it over.
inline basis::log::Message Record(basis::log::Level level, int64_t time, const char* file,
                                  unsigned line, std::string text) {
  basis::log::Message m;
  m.level = level;
  m.time = time;
  m.file = file;
  m.line = line;
  m.text = std::move(text);
  return m;
}

class RecordingLogger : public basis::log::LoggerInterface {
 public:
  void log(basis::log::Message message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(message));
  }
  std::vector<basis::log::Message> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // True when some record's text contains `needle` (at `level`, if given).
  bool contains(const std::string& needle, int level = -1) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : records_)
      if ((level < 0 || r.level == level) && r.text.find(needle) != std::string::npos) return true;
    return false;
  }
  // How many records' texts contain `needle`.
  size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : records_) n += r.text.find(needle) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<basis::log::Message> records_;
};

// Installs a RecordingLogger and sets the level for the scope's lifetime.
class ScopedRecordingLogger {
 public:
  explicit ScopedRecordingLogger(int level = basis::log::kDebug)
      : logger_(std::make_shared<RecordingLogger>()),
        previousLevel_(basis::log::gLevel.exchange(level)) {
    basis::log::SetLogger(logger_);
  }
  ~ScopedRecordingLogger() {
    basis::log::SetLogger(nullptr);
    basis::log::gLevel.exchange(previousLevel_);
  }
  RecordingLogger& operator*() { return *logger_; }
  RecordingLogger* operator->() { return logger_.get(); }

 private:
  std::shared_ptr<RecordingLogger> logger_;
  int previousLevel_;
};

}  // namespace varno::test
