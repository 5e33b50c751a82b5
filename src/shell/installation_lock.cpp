#include "installation_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "basis/log/Log.h"

const char* const instances_lock_file_name = "instances.lock";
const char* const update_lock_file_name = "update.lock";

namespace {

std::string installation_lock_path(const std::string& data_dir, const char* name) {
  if (data_dir.empty()) return name;
  return data_dir.back() == '/' ? data_dir + name : data_dir + "/" + name;
}

bool installation_flock(int fd, int operation) {
  if (fd < 0) return false;
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

file_lock::file_lock(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (fd_ < 0)
    BASIS_LOG(basis::log::kError, "cannot open the lock file {}: {}", path, std::strerror(errno));
}

file_lock::~file_lock() {
  if (fd_ >= 0) ::close(fd_);
}

file_lock::file_lock(file_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

file_lock& file_lock::operator=(file_lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool file_lock::try_exclusive() { return installation_flock(fd_, LOCK_EX | LOCK_NB); }

bool file_lock::wait_shared() { return installation_flock(fd_, LOCK_SH); }

bool file_lock::try_shared() { return installation_flock(fd_, LOCK_SH | LOCK_NB); }

void file_lock::unlock() { installation_flock(fd_, LOCK_UN); }

installation_lock::installation_lock(const std::string& data_dir)
    : instances_(installation_lock_path(data_dir, instances_lock_file_name)),
      update_(installation_lock_path(data_dir, update_lock_file_name)) {}

bool installation_lock::only_instance() {
  if (!update_.try_exclusive()) return false;
  if (instances_.try_exclusive()) return true;
  update_.unlock();
  return false;
}

bool installation_lock::join(const std::function<void()>& waiting) {
  // Turning the exclusive hold into a shared one is not atomic (flock lets
  // go first); a start-up that could slip in between takes "update.lock"
  // first, which this process holds meanwhile when it decided.
  bool joined = instances_.try_shared();
  const auto notice_at = std::chrono::steady_clock::now() + kJoinNoticeAfter;
  while (!joined && instances_.is_open() && std::chrono::steady_clock::now() < notice_at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    joined = instances_.try_shared();
  }
  if (!joined && instances_.is_open()) {
    if (waiting) waiting();
    joined = instances_.wait_shared();
  }
  update_.unlock();
  if (!joined && instances_.is_open())
    BASIS_LOG(basis::log::kError, "cannot hold the instances lock: {}", std::strerror(errno));
  return joined;
}

file_lock try_lock_update_download(const std::string& data_dir) {
  file_lock lock(installation_lock_path(data_dir, update_lock_file_name));
  if (!lock.try_exclusive()) return file_lock();
  return lock;
}
