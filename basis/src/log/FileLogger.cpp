#include "basis/log/FileLogger.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace basis::log {

namespace {

// Opens for appending, positioned at the end so that ftello gives the size
// (glibc leaves a fresh "a+" stream at 0 until the first write). Close-on-exec
// ("e"): no program the process starts inherits its log.
std::FILE* OpenForAppend(const std::string& path, const char* mode = "a+e") {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (file) fseeko(file, 0, SEEK_END);
  return file;
}

// Decimal digits of n (at least 1).
size_t DecimalDigits(uint64_t n) {
  size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

FileLogger::FileLogger(std::shared_ptr<FormatterInterface> formatter, const char* path,
                       size_t maxSize, size_t maxFiles)
    : FormattedLogger(std::move(formatter)),
      maxSize_(maxSize),
      path_(path ? path : ""),
      maxFiles_(maxFiles),
      rotateAt_(maxSize) {
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw std::filesystem::filesystem_error("create_directories", parent, ec);
  }
  file_ = OpenForAppend(path_);
  if (file_) position_ = ftello(file_);
  if (!file_) BASIS_LOGF(kError, "couldn't open %s for logging", path_);
}

FileLogger::FileLogger(const char* path, size_t maxSize, size_t maxFiles)
    : FileLogger(nullptr, path, maxSize, maxFiles) {}

FileLogger::~FileLogger() {
  if (file_) std::fclose(file_);
}

std::string FileLogger::rotatedName(size_t index) const {
  const size_t digits = maxFiles_ > 1 ? DecimalDigits(maxFiles_ - 1) : 1;
  return FormatMessagePrintf("%s.%0*u", path_, static_cast<int>(digits), uint64_t{index});
}

void FileLogger::write(Level, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reopenPending_) {
    file_ = OpenForAppend(path_);
    if (!file_) return;
    reopenPending_ = false;
    position_ = ftello(file_);
  }
  if (!file_) return;  // the first open failed: silent for good
  if (maxSize_ != 0 && (position_ < 0 || static_cast<uint64_t>(position_) >= rotateAt_)) {
    rotate();
    if (!file_) return;
  }
  // The stream is used under mutex_ only: its own locking is not needed.
  fwrite_unlocked(line.data(), 1, line.size(), file_);
  fputc_unlocked('\n', file_);
  fflush_unlocked(file_);
  if (position_ >= 0) position_ += static_cast<int64_t>(line.size()) + 1;
}

void FileLogger::rotate() {
  std::fclose(file_);
  file_ = nullptr;

  bool renamed = true;
  if (maxFiles_ > 1) {
    for (size_t i = maxFiles_ - 1; i >= 1; --i) {
      const std::string name = rotatedName(i);
      if (i == maxFiles_ - 1) {
        std::remove(name.c_str());
      } else {
        std::rename(name.c_str(), rotatedName(i + 1).c_str());
      }
    }
    if (std::rename(path_.c_str(), rotatedName(1).c_str()) != 0 && errno != ENOENT) {
      renamed = false;
    }
  }
  // Append mode: when the rename failed the live log is kept and continued;
  // otherwise (or with no rotated files kept) the file starts empty.
  const char* mode = (renamed && maxFiles_ <= 1) ? "w+e" : "a+e";
  file_ = OpenForAppend(path_, mode);
  if (!file_) {
    reopenPending_ = true;
    rotateAt_ = maxSize_;
    return;
  }
  position_ = ftello(file_);
  if (renamed) {
    rotateAt_ = maxSize_;
  } else {
    // Try again once another maxSize bytes have been written, not before every
    // line (each attempt shifts the rotated files).
    rotateAt_ = (position_ < 0 ? 0 : static_cast<uint64_t>(position_)) + maxSize_;
  }
}

std::string CommonApplicationDataFolder() { return "/var/lib"; }

std::shared_ptr<LoggerInterface> MakeFileLogger(const std::string& name,
                                                std::shared_ptr<FormatterInterface> formatter,
                                                size_t maxSize, size_t maxFiles) {
  return MakeFileLogger(CommonApplicationDataFolder(), name, std::move(formatter), maxSize,
                        maxFiles);
}

std::shared_ptr<LoggerInterface> MakeFileLogger(const std::string& base, const std::string& name,
                                                std::shared_ptr<FormatterInterface> formatter,
                                                size_t maxSize, size_t maxFiles) {
  try {
    if (base.empty()) {
      throw std::filesystem::filesystem_error(
          "create_directories", std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const std::filesystem::path directory = std::filesystem::path(base) / name;
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) throw std::filesystem::filesystem_error("create_directories", directory, ec);
    const std::string file = (directory / (name + ".log")).string();
    return std::make_shared<FileLogger>(std::move(formatter), file.c_str(), maxSize, maxFiles);
  } catch (const std::filesystem::filesystem_error&) {
    return nullptr;
  }
}

}  // namespace basis::log
