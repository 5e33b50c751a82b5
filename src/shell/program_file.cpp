#include "program_file.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

program_file program_file::of_this_process() {
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
  return program_file(n > 0 && size_t(n) < sizeof target ? std::string(target, size_t(n))
                                                         : std::string());
}

program_file::program_file(std::string path) : path_(std::move(path)) {
  struct stat info {};
  if (path_.empty() || ::stat(path_.c_str(), &info) != 0) return;
  found_ = true;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  size_ = info.st_size;
  modified_ = info.st_mtim;
}

bool program_file::replaced() const {
  if (!found_) return false;
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return true;
  return info.st_dev != device_ || info.st_ino != inode_ || info.st_size != size_ ||
         info.st_mtim.tv_sec != modified_.tv_sec || info.st_mtim.tv_nsec != modified_.tv_nsec;
}

void program_file::exec(char** argv) const {
  // What the process's streams hold would be lost with its image.
  std::fflush(nullptr);
  ::execv(path_.c_str(), argv);
}
