#pragma once
// File streams whose descriptors are close-on-exec. std::ifstream and
// std::ofstream open without O_CLOEXEC, so a program that another thread
// starts meanwhile would inherit the file; these open with it and otherwise
// behave as the standard streams do (a file that cannot be opened leaves the
// stream failed).
#include <ext/stdio_filebuf.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace basis {

class InputFile : public std::istream {
 public:
  explicit InputFile(const std::string& path);
  bool is_open() const { return buffer_ != nullptr && buffer_->is_open(); }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

// Created when missing (mode 0666 before the umask) and truncated.
class OutputFile : public std::ostream {
 public:
  explicit OutputFile(const std::string& path);
  bool is_open() const { return buffer_ != nullptr && buffer_->is_open(); }
  // Flushes and closes; false when a write or the close failed.
  bool close();

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

}  // namespace basis
