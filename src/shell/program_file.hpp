#pragma once
// The executable file a process was started from: whether something (an
// installation of an update) has put another file at its name since, and
// the start of the file now there in this process's place.
#include <sys/types.h>

#include <ctime>
#include <string>

class program_file {
 public:
  // The file this process runs (/proc/self/exe), as it is now. Call it before
  // anything that may wait: a file replaced before this call goes unnoticed.
  static program_file of_this_process();
  // The file at `path` as it is now.
  explicit program_file(std::string path);

  const std::string& path() const { return path_; }
  // True when the file at the path is not the one found at construction: a
  // new file at the name, a changed one, or none. False when nothing was
  // found at construction (nothing to compare with).
  bool replaced() const;
  // Runs the file now at the path in this process's place, with `argv` and
  // this environment (descriptors not marked close-on-exec stay open).
  // Returns only when that failed, errno set.
  void exec(char** argv) const;

 private:
  std::string path_;
  bool found_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_ = 0;
  timespec modified_{};
};
