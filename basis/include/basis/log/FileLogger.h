#pragma once
// A logger that appends lines to a file and rotates the file by size.
//
// Each line is written, followed by '\n', and flushed at once under the
// logger's mutex. When `maxSize` is not 0 and the file has reached `maxSize`
// bytes before a line, the files are rotated first: "path" becomes "path.1",
// "path.1" becomes "path.2" and so on, the oldest of `maxFiles` - 1 rotated
// files is removed, and the line starts a fresh "path". Indexes are zero-filled
// to the width of `maxFiles` - 1 (with 20 files ".01" to ".19", with 5 ".1" to
// ".4"). With `maxFiles` 0 or 1 no rotated file is kept: the file is emptied.
//
// Failures never lose the live log: when "path" cannot be renamed it is kept
// and appended to (the next rotation is tried after another `maxSize` bytes),
// and when it cannot be reopened the open is tried again before each later
// line. A file that cannot be opened at construction is reported once through
// the logger installed at that moment; this logger then writes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "basis/log/FormattedLogger.h"

namespace basis::log {

class FileLogger : public FormattedLogger {
 public:
  // Creates the missing directories above `path` (throwing
  // std::filesystem::filesystem_error for "create_directories" when that
  // fails), then opens `path` for appending.
  FileLogger(std::shared_ptr<FormatterInterface> formatter, const char* path, size_t maxSize,
             size_t maxFiles);
  FileLogger(const char* path, size_t maxSize, size_t maxFiles);
  ~FileLogger() override;

  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  const std::string& path() const { return path_; }
  // The name of rotated file `index` (1 is the newest).
  std::string rotatedName(size_t index) const;

 protected:
  // `level` is not used.
  void write(Level level, const std::string& line) override;

 private:
  void rotate();  // under mutex_

  const size_t maxSize_;
  const std::string path_;
  const size_t maxFiles_;
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
  bool reopenPending_ = false;  // a reopen after rotation failed; retried per line
  uint64_t rotateAt_ = 0;       // file position that triggers the next rotation
  // Size of the file as this logger wrote it, read once at each open; -1 when
  // unknown (then the next line rotates). Saves a seek per line.
  int64_t position_ = -1;
};

// The machine-wide folder for application data ("/var/lib").
std::string CommonApplicationDataFolder();

// A FileLogger for "<base>/<name>/<name>.log", `base` being the common
// application-data folder unless given. Returns an empty pointer when the
// directory cannot be created or the logger cannot be made.
std::shared_ptr<LoggerInterface> MakeFileLogger(const std::string& name,
                                                std::shared_ptr<FormatterInterface> formatter,
                                                size_t maxSize, size_t maxFiles);
std::shared_ptr<LoggerInterface> MakeFileLogger(const std::string& base, const std::string& name,
                                                std::shared_ptr<FormatterInterface> formatter,
                                                size_t maxSize, size_t maxFiles);

}  // namespace basis::log
