#include "update_platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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
    const std::string expected_path = std::filesystem::absolute(installer()).string();
    const std::string lines = ReadFile(record());
    EXPECT_EQ(lines.substr(0, lines.find("pid ")), expected_path + "\n/S\n/OLDVERSION=2.3.0.49\n");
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
    struct stat info {};
    ASSERT_EQ(::stat(installer().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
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

TEST_F(PendingUpdateTest, InstallerThatCannotStartStays) {
  // Signed and newer, but not a script the system can execute (no "#!").
  place("# product-version: 2.3.0.50\ntouch " + Quote(record()) + "\n", "good-signer", true);
  varno::test::ScopedRecordingLogger log;
  EXPECT_FALSE(install_pending_update(options()));
  EXPECT_TRUE(log->contains("Cannot start the installer", basis::log::kError));
  EXPECT_FALSE(FileExists(marker()));
  EXPECT_TRUE(FileExists(installer()));
  EXPECT_FALSE(FileExists(record()));
}

}  // namespace
