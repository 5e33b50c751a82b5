#pragma once
// Descriptor helpers of the self-update's files (the installer, its private
// copy, the marker): an owned descriptor, a whole write, and a file made anew
// without following a link.
#include <cstddef>
#include <string>

// A descriptor owned: closed when the object goes or is given another.
class installer_fd {
 public:
  explicit installer_fd(int fd = -1) : fd_(fd) {}
  ~installer_fd();
  installer_fd(const installer_fd&) = delete;
  installer_fd& operator=(const installer_fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release();
  void reset(int fd = -1);

 private:
  int fd_;
};

// Writes all `size` bytes to `fd` (retrying short writes); false (errno set)
// on a failure.
bool write_all(int fd, const char* bytes, std::size_t size);

// Makes the file `path` anew for reading and writing: what stands at the name
// (a file, a link, nothing) is removed, then a new file is created (`mode`,
// close-on-exec) without following a link; -1 (errno set) when that failed,
// for instance because something took the name in between.
int create_new_file(const std::string& path, unsigned mode = 0600);
