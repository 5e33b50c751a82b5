#pragma once
// The shell's side of the self-update: the installer check the update
// download asks for, and the installation of a verified installer at the
// next start.
#include <cstdint>
#include <string>
#include <vector>

#include "installer_signature.hpp"
#include "varno/platform_api.hpp"

// Checks installers against `trust` and the accepted signer names (by default
// the deployment's roots and `trusted_signers`).
class update_platform : public update_platform_api {
 public:
  update_platform();
  update_platform(installer_trust trust, std::vector<std::string> accepted_names);
  virtual ~update_platform() = default;

  // Always empty.
  std::string get_string() override;
  // True when the file at `file_name` passes check_installer_file; each
  // failure is logged at error level with its own text.
  bool verify_installer(const std::string& file_name) override;

 private:
  installer_trust trust_;
  std::vector<std::string> accepted_names_;
};

// The packed product version of the installer at `file_name`, 0 when it has
// none (see read_installer_file_version).
uint64_t get_file_version(const std::string& file_name);

// At start: when the data folder holds both the marker and the installer, the
// marker is removed; an installer newer than the running version that passes
// the installer check again is made executable (0700) and started in a session
// of its own as {path, "/S", "/OLDVERSION=<running version>"} (no shell), and
// the answer is true: the caller then exits so that it can be replaced. An
// installer that is not newer or fails the check is removed. With only one of
// the two files nothing changes.
struct pending_update_options {
  std::string data_dir;
  installer_trust trust;
  std::vector<std::string> accepted_names;
  std::string running_version;
  uint64_t running_packed_version = 0;

  // The deployment's roots and signer names and the running version.
  static pending_update_options defaults(const std::string& data_dir);
};
bool install_pending_update(const pending_update_options& options);
