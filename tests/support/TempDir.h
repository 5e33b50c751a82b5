#pragma once
// A fresh folder under /tmp (or another parent) for one test, removed with
// everything in it when the object goes (kept when VARNO_KEEP_TEST_FILES is
// set, to read a failed run's logs).
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace varno::test {

class TempDir {
 public:
  // `parent` must exist; "/dev/shm" gives a folder in memory (for tests whose
  // subject is not the disk and that would otherwise wait on fsync).
  explicit TempDir(const std::string& prefix = "varno-test", const std::string& parent = "/tmp") {
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty() && ::getenv("VARNO_KEEP_TEST_FILES") == nullptr)
      std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace varno::test
