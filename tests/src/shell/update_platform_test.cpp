#include "update_platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/RecordingLogger.h"
#include "support/update_fixtures.h"
#include "varno/global_defaults.hpp"

namespace {

using namespace varno::test::update;

class PendingUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki().ok()) << pki().log();
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
  }
  static const TestPki& pki() { return TestPki::get(); }

  std::string installer() const { return data_ + "/varno_installer.run"; }
  std::string marker() const { return data_ + "/autoupdate.tmp"; }
  std::string record() const { return dir_.file("record"); }

  void place(const std::string& payload, const char* signer, bool with_marker) {
    WriteFile(installer(), signer ? WithSignature(payload, pki().sign(payload, signer)) : payload);
    if (with_marker) WriteFile(marker(), "");
  }

  // The program's start-up step in a process of its own; its exit code.
  int start() {
    const auto result = varno::test::RunCommand(std::string(UPDATE_START_PROBE) + " " +
                                                Quote(data_) + " " + Quote(pki().rootCa()));
    output_ = result.output;
    return result.exitCode;
  }

  pending_update_options options() const {
    pending_update_options o = pending_update_options::defaults(data_);
    o.trust.ca_file = pki().rootCa();
    return o;
  }

  varno::test::TempDir dir_{"varno-pending-update"};
  const std::string data_ = dir_.file("data dir");  // a space: the path must travel as one argument
  std::string output_;
};

TEST_F(PendingUpdateTest, NewerInstallerIsStartedSilentlyAndTheProgramExits) {
  for (const char* version : {"2.3.0.50", "2.4.0.0"}) {
    SCOPED_TRACE(version);
    ::unlink(record().c_str());
    place(RecordingInstaller(version, record()), "good-signer", true);
    ASSERT_EQ(start(), 0) << output_;
    ASSERT_TRUE(varno::test::WaitFor([&] { return FileExists(record()); }))
        << "the installer did not run";
    // It runs from a private copy: a folder of its own in the data folder.
    const std::string lines = ReadFile(record());
    const std::string run_as = lines.substr(0, lines.find('\n'));
    const std::string folder = std::filesystem::path(run_as).parent_path().string();
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), std::filesystem::absolute(data_));
    EXPECT_EQ(std::filesystem::path(folder).filename().string().substr(0, 16), "varno_installer.");
    EXPECT_EQ(std::filesystem::path(run_as).filename(), "varno_installer.run");
    EXPECT_EQ(ReadFile(run_as), ReadFile(installer()));
    EXPECT_EQ(lines.substr(0, lines.find("pid ")), run_as + "\n/S\n/OLDVERSION=2.3.0.49\n");
    // The installer runs in a session of its own (its session id is its pid).
    unsigned pid = 0, sid = 1;
    ASSERT_EQ(std::sscanf(lines.c_str() + lines.find("pid "), "pid %u sid %u", &pid, &sid), 2)
        << lines;
    EXPECT_EQ(pid, sid);
    // Only standard input, output and error: nothing else of the program's
    // (nor what the program itself was given) reaches the installer.
    const auto descriptors = InstallerDescriptors(record(), installer());
    EXPECT_TRUE(OnlyStandardDescriptors(descriptors)) << ::testing::PrintToString(descriptors);
    EXPECT_FALSE(FileExists(marker()));
    EXPECT_TRUE(FileExists(installer()));
    // Only this user may change the copy or its folder.
    for (const std::string& path : {run_as, folder}) {
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
      EXPECT_EQ(info.st_uid, ::geteuid()) << path;
    }
  }
  // Each start leaves one copy at most: the earlier one went.
  size_t copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_))
    if (entry.is_directory()) ++copies;
  EXPECT_EQ(copies, 1u);
}

TEST_F(PendingUpdateTest, InstallerNotNewerIsRemovedWithTheMarker) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"same version", RecordingInstaller("2.3.0.49", record())},
      {"older version", RecordingInstaller("2.3.0.48", record())},
      {"no version line", "#!/bin/sh\ntouch " + Quote(record()) + "\n"},
      {"malformed version", RecordingInstaller("2.3.0", record())},
  };
  for (const auto& c : cases) {
    place(c.payload, "good-signer", true);
    EXPECT_EQ(start(), 3) << c.name << output_;
    EXPECT_FALSE(FileExists(marker())) << c.name;
    EXPECT_FALSE(FileExists(installer())) << c.name;
  }
  EXPECT_FALSE(FileExists(record()));
}

TEST_F(PendingUpdateTest, OneFileAloneChangesNothing) {
  place(RecordingInstaller("2.3.0.50", record()), "good-signer", false);
  EXPECT_EQ(start(), 3) << output_;
  EXPECT_TRUE(FileExists(installer()));
  EXPECT_FALSE(FileExists(marker()));

  ::unlink(installer().c_str());
  WriteFile(marker(), "");
  EXPECT_EQ(start(), 3) << output_;
  EXPECT_TRUE(FileExists(marker()));
  EXPECT_FALSE(FileExists(installer()));
  EXPECT_FALSE(FileExists(record()));
}

// A newer installer is checked again right before it would start: a file
// planted or replaced after the download's check never runs, and is removed.
TEST_F(PendingUpdateTest, InstallerFailingTheCheckAtStartIsNotRun) {
  struct Case {
    const char* name;
    const char* signer;  // nullptr: unsigned
    std::string line;
  };
  const Case cases[] = {
      {"planted unsigned", nullptr, ""},  // without a trailer it has no version either
      {"wrong signer", "wrong-name-signer", "Failed to verify signer's name for update"},
      {"other root", "other-ca-signer", "Failed to verify signature of update, status: "},
      {"under a TLS-only CA", "under-tls-ca-signer",
       "Failed to verify signature of update, status: -3"},
  };
  for (const auto& c : cases) {
    place(RecordingInstaller("2.3.0.50", record()), c.signer, true);
    varno::test::ScopedRecordingLogger log;
    EXPECT_FALSE(install_pending_update(options())) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(log->contains(c.line, basis::log::kError)) << c.name;
    }
    EXPECT_FALSE(FileExists(marker())) << c.name;
    EXPECT_FALSE(FileExists(installer())) << c.name;
  }
  // A verified file whose content changed after signing.
  const std::string payload = RecordingInstaller("2.3.0.50", record());
  std::string file = WithSignature(payload, pki().sign(payload, "good-signer"));
  file.replace(file.find("exit 0"), 6, "true  ");
  WriteFile(installer(), file);
  WriteFile(marker(), "");
  EXPECT_EQ(start(), 3) << output_;
  EXPECT_FALSE(FileExists(installer()));
  EXPECT_FALSE(FileExists(record()));
}

// The installer is checked and run as one file: it is copied once into a
// folder only this user may change, and that copy is what is checked and what
// runs. A file put at the installer's name after the check (here, right
// before the start) does not run, nor does anything it names.
TEST_F(PendingUpdateTest, InstallerSwappedAfterItsCheckIsNotWhatRuns) {
  const std::string swapped_record = dir_.file("swapped-record");
  const std::string swapped = "#!/bin/sh\ntouch " + Quote(swapped_record) + "\n";
  struct Case {
    const char* name;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"rewritten in place", [&] { WriteFile(installer(), swapped); }},
      {"replaced by another file",
       [&] {
         WriteFile(installer() + ".new", swapped);
         ::chmod((installer() + ".new").c_str(), 0755);
         ASSERT_EQ(::rename((installer() + ".new").c_str(), installer().c_str()), 0);
       }},
      {"replaced by a link",
       [&] {
         WriteFile(dir_.file("swapped.sh"), swapped);
         ::chmod(dir_.file("swapped.sh").c_str(), 0755);
         ::unlink(installer().c_str());
         ASSERT_EQ(::symlink(dir_.file("swapped.sh").c_str(), installer().c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(record().c_str());
    ::unlink(installer().c_str());
    place(RecordingInstaller("2.3.0.50", record()), "good-signer", true);
    pending_update_options o = options();
    o.before_launch = c.swap;
    EXPECT_TRUE(install_pending_update(o));
    ASSERT_TRUE(varno::test::WaitFor([&] {
      return FileExists(record()) || FileExists(swapped_record);
    })) << "nothing ran";
    EXPECT_TRUE(FileExists(record())) << "the checked installer did not run";
    EXPECT_FALSE(FileExists(swapped_record)) << "the swapped file ran";
  }
}

// A link at the installer's name when the program starts is not followed:
// nothing runs, and nothing it leads to (outside the data folder) is changed.
// An installer file of another user does not run either.
TEST_F(PendingUpdateTest, ALinkOrAnotherUsersFileAtTheInstallersNameDoesNotRun) {
  const std::string payload = RecordingInstaller("2.3.0.50", record());
  const std::string signed_installer = WithSignature(payload, pki().sign(payload, "good-signer"));
  const std::string outside = dir_.file("outside.run");
  WriteFile(outside, signed_installer);
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);

  ASSERT_EQ(::symlink(outside.c_str(), installer().c_str()), 0);
  WriteFile(marker(), "");
  EXPECT_FALSE(install_pending_update(options()));
  struct stat info {};
  EXPECT_NE(::lstat(installer().c_str(), &info), 0) << "the link stays";
  EXPECT_FALSE(FileExists(marker()));
  ASSERT_EQ(::stat(outside.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(outside), signed_installer);
  EXPECT_FALSE(FileExists(record()));

  place(payload, "good-signer", true);
  ASSERT_EQ(::chown(installer().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(install_pending_update(options()));
  EXPECT_FALSE(FileExists(installer()));
  EXPECT_FALSE(FileExists(marker()));
  EXPECT_FALSE(FileExists(record()));

  // The same installer as this user's own file runs.
  place(payload, "good-signer", true);
  EXPECT_TRUE(install_pending_update(options()));
  EXPECT_TRUE(varno::test::WaitFor([&] { return FileExists(record()); }));
}

// An installer that passed its check but could not start stays with its
// marker, so that a later start tries it again.
TEST_F(PendingUpdateTest, InstallerThatCannotStartStaysWithItsMarkerForALaterTry) {
  // Signed and newer, but not a script the system can execute (no "#!").
  place("# product-version: 2.3.0.50\ntouch " + Quote(record()) + "\n", "good-signer", true);
  {
    varno::test::ScopedRecordingLogger log;
    EXPECT_FALSE(install_pending_update(options()));
    EXPECT_TRUE(log->contains("Cannot start the installer", basis::log::kError));
  }
  EXPECT_TRUE(FileExists(marker()));
  EXPECT_TRUE(FileExists(installer()));
  EXPECT_FALSE(FileExists(record()));
  // The later try: this time it starts, and the marker goes.
  place(RecordingInstaller("2.3.0.50", record()), "good-signer", false);
  EXPECT_TRUE(install_pending_update(options()));
  EXPECT_TRUE(FileExists(record()));
  EXPECT_FALSE(FileExists(marker()));
}

// The start-up that installs holds the installation's locks until the
// installer has ended: it waits for it, at most for its bound.
TEST_F(PendingUpdateTest, TheStartUpWaitsUntilTheInstallerHasEnded) {
  const std::string release = dir_.file("release");
  place(RecordingInstaller("2.3.0.50", record(), release), "good-signer", true);
  auto done = std::async(std::launch::async, [&] { return install_pending_update(options()); });
  ASSERT_TRUE(varno::test::WaitFor([&] { return FileExists(record()); }, std::chrono::seconds(60)));
  // The installer runs on: the start-up has not returned.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  WriteFile(release, "");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(FileExists(record() + ".end"));

  // An installer that does not end is waited for as long as the bound.
  for (const std::string& file : {release, record(), record() + ".end"}) ::unlink(file.c_str());
  place(RecordingInstaller("2.3.0.50", record(), release), "good-signer", true);
  pending_update_options bounded = options();
  bounded.installer_wait = std::chrono::milliseconds(500);
  varno::test::ScopedRecordingLogger log;
  EXPECT_TRUE(install_pending_update(bounded));
  EXPECT_TRUE(log->contains("The installer still runs after", basis::log::kError));
  EXPECT_FALSE(FileExists(record() + ".end"));
  WriteFile(release, "");
}

}  // namespace
