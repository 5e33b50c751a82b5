#pragma once
// Which instances of an installation run, and who may update it.
//
// The instances of one installation (the default one and every "-cn" name)
// share its data folder, and with it the downloaded installer, its marker and
// the program the installer replaces. Two lock files there, held with flock:
//
//   "instances.lock"  every running instance holds it shared for as long as
//                     it runs; a start-up installs a waiting update only when
//                     it gets it exclusively, that is when no instance of any
//                     name runs, and keeps it until the installer has ended
//                     (the installer never gets the descriptor).
//   "update.lock"     held exclusively by a start-up while it takes
//                     "instances.lock" exclusively and decides (so that no two
//                     start-ups decide at once), and by a download for its
//                     whole transfer (so that two instances never download
//                     into the same file at once).
//
// The kernel drops the locks of a process that ends, however it ends, so a
// killed instance leaves nothing that blocks. The files are opened without
// following a link, so a link planted in their place makes nothing outside the
// folder be created or opened: the lock then cannot be had (logged), and what
// needs it (an installation, a download) does not happen.
#include <chrono>
#include <functional>
#include <string>

// File names inside the data folder.
extern const char* const instances_lock_file_name;  // "instances.lock"
extern const char* const update_lock_file_name;     // "update.lock"

// One lock file, open (created 0600, close-on-exec) for as long as the object
// lives; its flock goes with it.
class file_lock {
 public:
  file_lock() = default;
  // Opens (creating) the file at `path`; failures are logged and leave the
  // object without a file.
  explicit file_lock(const std::string& path);
  ~file_lock();
  file_lock(file_lock&& other) noexcept;
  file_lock& operator=(file_lock&& other) noexcept;
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Without waiting: false when another holds a lock that conflicts, or
  // without a file. A held lock is converted.
  bool try_exclusive();
  // Waits for a shared hold (other shared holders do not conflict).
  bool wait_shared();
  // The same without waiting: false when another holds it exclusively.
  bool try_shared();
  void unlock();

 private:
  int fd_ = -1;
};

// An instance's hold on its installation, made at start-up once the instance
// is the running one of its name.
class installation_lock {
 public:
  explicit installation_lock(const std::string& data_dir);

  // True when no other instance of the installation runs and no download is
  // in progress: this process then holds both files exclusively (until
  // `join`), and may install a waiting update.
  bool only_instance();
  // From now on this process counts as a running instance: a shared hold of
  // "instances.lock", waited for while another start-up decides or installs
  // an update. When that takes longer than kJoinNoticeAfter, `waiting` (may
  // be empty) is called once before the wait goes on. Gives up
  // "update.lock". False when the lock file cannot be used (logged).
  bool join(const std::function<void()>& waiting = {});

  // A start-up decides within milliseconds; a longer wait is an installation.
  static constexpr std::chrono::milliseconds kJoinNoticeAfter{1000};

 private:
  file_lock instances_;
  file_lock update_;
};

// A download's exclusive hold of "update.lock" in `data_dir`, taken without
// waiting: without a file when another instance downloads or a start-up
// decides right now.
file_lock try_lock_update_download(const std::string& data_dir);
