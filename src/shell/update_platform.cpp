#include "update_platform.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "auto_update.hpp"
#include "basis/log/Log.h"
#include "update_version.hpp"
#include "varno/app_settings.hpp"
#include "varno/global_defaults.hpp"

extern char** environ;

namespace {

bool update_platform_launch(const std::string& path, const std::string& old_version) {
  if (::chmod(path.c_str(), 0700) != 0) {
    BASIS_LOG(basis::log::kError, "Cannot make the installer executable: {}", std::strerror(errno));
    return false;
  }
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
    return false;
  }
  BASIS_LOG(basis::log::kInfo, "Started the installer \"{}\" (process {})", program, child);
  return true;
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
  const installer_check_result result = check_installer_file(file_name, trust_, accepted_names_);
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
  std::error_code error;
  const std::filesystem::path marker = files.marker_path();
  std::filesystem::path installer = std::filesystem::absolute(files.installer_path(), error);
  if (error) return false;
  if (!std::filesystem::exists(marker, error)) return false;
  if (!std::filesystem::exists(installer, error)) return false;
  std::filesystem::remove(marker, error);

  const uint64_t version = get_file_version(installer.string());
  if (version > options.running_packed_version) {
    // The file may have been replaced since it was downloaded and checked:
    // only an installer that passes the check now is started.
    update_platform checker(options.trust, options.accepted_names);
    if (checker.verify_installer(installer.string()))
      return update_platform_launch(installer.string(), options.running_version);
  }
  std::filesystem::remove(installer, error);
  return false;
}
