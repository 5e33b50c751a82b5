#include "update_platform.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "auto_update.hpp"
#include "basis/log/Log.h"
#include "installer_file.hpp"
#include "update_version.hpp"
#include "varno/app_settings.hpp"
#include "varno/global_defaults.hpp"

extern char** environ;

namespace {

// The folders of the private copies: "varno_installer." and six characters.
constexpr char update_platform_copy_prefix[] = "varno_installer.";
constexpr std::size_t update_platform_copy_name_size = sizeof update_platform_copy_prefix - 1 + 6;

// `path` (a copy made by update_platform_copy, already executable) started
// as the installer; its process id, or 0 when it could not start.
pid_t update_platform_launch(const std::string& path, const std::string& old_version) {
  std::string silent = "/S";
  std::string version = "/OLDVERSION=" + old_version;
  std::string program = path;
  char* argv[] = {program.data(), silent.data(), version.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: the installer outlives this process and its terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // Only standard input, output and error: no log file, lock, socket or any
  // descriptor this process was given reaches the installer, whether or not
  // it is marked close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  if (result == 0)
    result = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    BASIS_LOG(basis::log::kError, "Cannot start the installer: {}", std::strerror(result));
    return 0;
  }
  BASIS_LOG(basis::log::kInfo, "Started the installer \"{}\" (process {})", program, child);
  return child;
}

// Waits until the installer `child` has ended, at most `limit`.
void update_platform_wait(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      BASIS_LOG(basis::log::kInfo, "The installer has ended ({} {})",
                WIFEXITED(status) ? "exit code" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      return;
    }
    if (ended < 0 && errno != EINTR) {
      BASIS_LOG(basis::log::kError, "Cannot wait for the installer: {}", std::strerror(errno));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      BASIS_LOG(basis::log::kError, "The installer still runs after {} s; it is left running",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Removes the folders of earlier private copies (never following a link).
void update_platform_remove_old_copies(const std::string& data_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(data_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name.size() == update_platform_copy_name_size &&
        name.compare(0, sizeof update_platform_copy_prefix - 1, update_platform_copy_prefix) == 0 &&
        it->symlink_status(ignored).type() == std::filesystem::file_type::directory)
      std::filesystem::remove_all(it->path(), ignored);
  }
}

// Copies the whole file open at `source` into a new folder of `data_dir` that
// only this user may change, as the file `copy` (mode 0700); `folder` is the
// folder made. False (logged) when that failed; a folder made stays in
// `folder` for the caller to remove.
bool update_platform_copy(int source, const std::string& data_dir, std::string& folder,
                          std::string& copy) {
  std::string made = (std::filesystem::absolute(data_dir) / update_platform_copy_prefix).string();
  made += "XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) {
    BASIS_LOG(basis::log::kError, "Cannot make a folder for the installer: {}",
              std::strerror(errno));
    return false;
  }
  folder = made;
  copy = folder + "/" + installer_file_name;
  installer_fd out(create_new_file(copy, 0700));
  bool copied = out.get() >= 0 && ::fchmod(out.get(), 0700) == 0;
  std::vector<char> buffer(64 * 1024);
  for (uint64_t at = 0; copied;) {
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    at += uint64_t(n);
    // A file that grew past the limit since it was measured is no installer.
    copied = n > 0 && at <= default_max_installer_bytes &&
             write_all(out.get(), buffer.data(), std::size_t(n));
  }
  if (copied) copied = ::close(out.release()) == 0;
  if (!copied)
    BASIS_LOG(basis::log::kError, "Cannot copy the installer into {}: {}", folder,
              std::strerror(errno));
  return copied;
}

}  // namespace

const char* const installer_root_file_name = "installer-root.pem";

installer_trust installer_trust_in(const std::string& program_dir) {
  installer_trust trust;
  trust.ca_file = (std::filesystem::path(program_dir) / installer_root_file_name).string();
  return trust;
}

const std::optional<installer_trust>& program_installer_roots() {
  static const std::optional<installer_trust> roots = []() -> std::optional<installer_trust> {
    const installer_trust trust = installer_trust_in(app_settings::program_folder().string());
    if (installer_trust_loads(trust)) return trust;
    BASIS_LOG(basis::log::kError,
              "no update is downloaded or installed: {} is missing or holds no certificate",
              trust.ca_file);
    return std::nullopt;
  }();
  return roots;
}

update_platform::update_platform()
    : update_platform(program_installer_roots().value_or(installer_trust{}), trusted_signers) {}

update_platform::update_platform(installer_trust trust, std::vector<std::string> accepted_names)
    : trust_(std::move(trust)), accepted_names_(std::move(accepted_names)) {}

std::string update_platform::get_string() { return {}; }

bool update_platform::verify_installer(const std::string& file_name) {
  return report(check_installer_file(file_name, trust_, accepted_names_), file_name);
}

bool update_platform::verify_open_installer(int fd, const std::string& file_name) {
  return report(check_installer_fd(fd, trust_, accepted_names_), file_name);
}

bool update_platform::report(const installer_check_result& result, const std::string& file_name) {
  if (!result.detail.empty())
    BASIS_LOG(basis::log::kDebug, "installer check of \"{}\": {}", file_name, result.detail);
  switch (result.step) {
    case installer_check_step::passed:
      return true;
    case installer_check_step::signature:
      BASIS_LOG(basis::log::kError, "Failed to verify signature of update, status: {}",
                result.status);
      break;
    case installer_check_step::query_object:
      BASIS_LOG(basis::log::kError, "Failed to create query object for update");
      break;
    case installer_check_step::signer_info_size:
      BASIS_LOG(basis::log::kError, "Failed to get signer information size for update");
      break;
    case installer_check_step::signer_info:
      BASIS_LOG(basis::log::kError, "Failed to get signer information for update");
      break;
    case installer_check_step::signer_certificate:
      BASIS_LOG(basis::log::kError, "Failed to get signer's certificate for update");
      break;
    case installer_check_step::signer_name_size:
      BASIS_LOG(basis::log::kError, "Failed to get signer name's size for update");
      break;
    case installer_check_step::signer_name:
      BASIS_LOG(basis::log::kError, "Failed to get signer's name for update");
      break;
    case installer_check_step::signer_not_accepted:
      BASIS_LOG(basis::log::kError, "Failed to verify signer's name for update");
      break;
  }
  return false;
}

uint64_t get_file_version(const std::string& file_name) {
  return read_installer_file_version(file_name);
}

pending_update_options pending_update_options::defaults(const std::string& data_dir) {
  pending_update_options options;
  options.data_dir = data_dir;
  options.accepted_names = trusted_signers;
  options.running_version = current_product_version;
  options.running_packed_version = current_packed_version;
  return options;
}

bool install_pending_update(const pending_update_options& options) {
  update_options files;
  files.data_dir = options.data_dir;
  const std::string marker = files.marker_path();
  const std::string installer = files.installer_path();
  // Either name may stand for a link; neither is followed, here or below.
  struct stat info {};
  if (::lstat(marker.c_str(), &info) != 0) return false;
  if (::lstat(installer.c_str(), &info) != 0) return false;

  installer_fd source(open_installer_no_follow(installer));
  if (source.get() < 0 || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != ::geteuid() || uint64_t(info.st_size) > default_max_installer_bytes) {
    BASIS_LOG(basis::log::kError,
              "The waiting installer is not a regular file of this user: it is removed");
    ::unlink(marker.c_str());
    ::unlink(installer.c_str());
    return false;
  }
  update_platform_remove_old_copies(options.data_dir);
  std::string folder, copy;
  const bool copied = update_platform_copy(source.get(), options.data_dir, folder, copy);
  source.reset();

  pid_t launched = 0;
  bool keep_installer = !copied;
  if (copied) {
    installer_fd checked(open_installer_no_follow(copy));
    if (read_installer_fd_version(checked.get()) > options.running_packed_version) {
      update_platform checker(options.trust, options.accepted_names);
      if (checker.verify_open_installer(checked.get(), copy)) {
        checked.reset();
        if (options.before_launch) options.before_launch();
        launched = update_platform_launch(copy, options.running_version);
        // A checked installer that could not start stays, with its marker,
        // for a later try.
        keep_installer = true;
      }
    }
  }
  std::error_code ignored;
  if (launched == 0 && !folder.empty()) std::filesystem::remove_all(folder, ignored);
  // The marker goes once the installer runs (or is gone): a start after it
  // must not run it again.
  if (launched != 0 || !keep_installer) ::unlink(marker.c_str());
  if (!keep_installer) ::unlink(installer.c_str());
  if (launched == 0) return false;
  // The caller holds the installation's locks until this returns, so no
  // instance starts while the installer replaces the program.
  if (options.installer_started) options.installer_started();
  update_platform_wait(launched, options.installer_wait);
  return true;
}
