#pragma once
// The shell's side of the self-update: the installer check the update
// download asks for, and the installation of a verified installer at the
// next start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer_signature.hpp"
#include "varno/platform_api.hpp"

// The file of the roots installers are checked against, shipped beside the
// program: "installer-root.pem".
extern const char* const installer_root_file_name;

// The roots in "installer-root.pem" in `program_dir`.
installer_trust installer_trust_in(const std::string& program_dir);

// The program's installer roots, "installer-root.pem" in the program's own
// folder, looked up once per process (the first call). Empty when the file is
// missing or holds no certificate: then the first call logs at error level
// that no update is downloaded or installed, and the program neither checks
// for an update nor starts a waiting installer.
const std::optional<installer_trust>& program_installer_roots();

// Checks installers against `trust` and the accepted signer names (by default
// the program's installer roots and `trusted_signers`; without roots every
// installer is refused).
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
  // The same with check_installer_fd.
  bool verify_open_installer(int fd, const std::string& file_name) override;

 private:
  bool report(const installer_check_result& result, const std::string& file_name);

  installer_trust trust_;
  std::vector<std::string> accepted_names_;
};

// The packed product version of the installer at `file_name`, 0 when it has
// none (see read_installer_file_version).
uint64_t get_file_version(const std::string& file_name);

// At start, once this process is the only instance of its installation (of
// any name, installation_lock.hpp): when the data folder holds both the marker
// and the installer, the marker is removed and the installer runs from a
// private copy, so that what runs is exactly what was checked:
//   1. "varno_installer.run" is opened once, without following a link; it
//      must be a regular file of this user (else it is removed, as a link
//      would be, and nothing runs);
//   2. its bytes are copied from that descriptor into a new folder of the
//      data folder that only this user may change ("varno_installer.XXXXXX",
//      0700; earlier such folders are removed first), as a file of mode 0700;
//   3. the version is read and the installer check runs on the copy, through
//      one descriptor;
//   4. a copy newer than the running version that passes the check is
//      started in a session of its own as {copy's path, "/S",
//      "/OLDVERSION=<running version>"} (no shell), with standard input,
//      output and error and no other descriptor of this process (the
//      installation's locks among them), the marker is removed,
//      `installer_started` is called, and this waits until the installer has
//      ended, at most `installer_wait`; the answer is true: the caller then
//      exits so that it can be replaced. The caller holds the installation's
//      locks meanwhile, so no instance of any name starts while the
//      installer replaces the program.
// An installer that is not newer or fails the check is removed with its copy
// and the marker; one that cannot start stays with its marker for a later
// try (its copy goes). With only one of the two files nothing changes.
// Nothing is written outside the data folder, and no link is followed.
struct pending_update_options {
  std::string data_dir;
  installer_trust trust;
  std::vector<std::string> accepted_names;
  std::string running_version;
  uint64_t running_packed_version = 0;
  // Called once the copy passed its check, right before it starts (tests
  // change files underneath here). May be empty.
  std::function<void()> before_launch;
  // Called once the installer runs, before the wait for it (the program
  // says that it waits). May be empty.
  std::function<void()> installer_started;
  // How long a started installer is waited for: far longer than an
  // installation takes, short enough that a hung installer does not keep
  // every start of the program waiting for ever.
  std::chrono::milliseconds installer_wait{std::chrono::minutes(10)};

  // The accepted signer names and the running version; no roots (`trust` is
  // for the caller to set: without it nothing is started).
  static pending_update_options defaults(const std::string& data_dir);
};
bool install_pending_update(const pending_update_options& options);
