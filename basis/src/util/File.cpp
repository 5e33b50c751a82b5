#include "basis/File.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace basis {

namespace {

std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> OpenFileBuffer(const std::string& path, int flags,
                                                               std::ios_base::openmode mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // The buffer owns the descriptor from here and closes it.
  auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode | std::ios_base::binary);
  if (!buffer->is_open()) {
    ::close(fd);
    return nullptr;
  }
  return buffer;
}

}  // namespace

InputFile::InputFile(const std::string& path)
    : std::istream(nullptr), buffer_(OpenFileBuffer(path, O_RDONLY, std::ios_base::in)) {
  if (buffer_)
    rdbuf(buffer_.get());
  else
    setstate(std::ios_base::failbit);
}

OutputFile::OutputFile(const std::string& path)
    : std::ostream(nullptr),
      buffer_(OpenFileBuffer(path, O_WRONLY | O_CREAT | O_TRUNC, std::ios_base::out)) {
  if (buffer_)
    rdbuf(buffer_.get());
  else
    setstate(std::ios_base::failbit);
}

bool OutputFile::close() {
  if (!buffer_) return false;
  flush();
  const bool closed = buffer_->close() != nullptr;
  if (!closed) setstate(std::ios_base::failbit);
  return closed && !fail();
}

}  // namespace basis
