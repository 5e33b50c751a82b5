#include "installation_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/TempDir.h"
#include "support/update_fixtures.h"

namespace {

using varno::test::update::ReadFile;
using varno::test::update::WriteFile;

// flock locks belong to an open file, so two locks of one process conflict as
// those of two processes do: each object below stands for one instance.
TEST(InstallationLock, OnlyTheSoleInstanceOfAnyNameMayInstall) {
  varno::test::TempDir dir("varno-installation-lock");
  const std::string data = dir.path();

  // The first instance finds no other: it may install, and while it decides
  // no download starts.
  installation_lock first(data);
  ASSERT_TRUE(first.only_instance());
  EXPECT_FALSE(try_lock_update_download(data).is_open());
  ASSERT_TRUE(first.join());

  // A second instance (another name) starts while the first runs: it may not
  // install, and runs beside it.
  installation_lock second(data);
  EXPECT_FALSE(second.only_instance());
  ASSERT_TRUE(second.join());

  {
    // A running instance downloads: no start-up decides meanwhile, and no
    // second download starts.
    file_lock download = try_lock_update_download(data);
    ASSERT_TRUE(download.is_open());
    EXPECT_FALSE(try_lock_update_download(data).is_open());
    installation_lock during(data);
    EXPECT_FALSE(during.only_instance());
  }
  EXPECT_TRUE(try_lock_update_download(data).is_open());

  // The first ends; the second still runs, so a third start may not install.
  { installation_lock gone = std::move(first); }
  installation_lock third(data);
  EXPECT_FALSE(third.only_instance());
  ASSERT_TRUE(third.join());
}

TEST(InstallationLock, ALockIsGoneWithItsInstance) {
  varno::test::TempDir dir("varno-installation-lock");
  const std::string data = dir.path();
  {
    installation_lock running(data);
    ASSERT_TRUE(running.only_instance());
    ASSERT_TRUE(running.join());
    installation_lock next(data);
    EXPECT_FALSE(next.only_instance());
  }
  installation_lock after(data);
  EXPECT_TRUE(after.only_instance());
}

// A link planted at a lock file's name is not followed: nothing is created or
// opened outside the folder, and the lock cannot be had (so nothing is
// installed or downloaded), while the instance still runs.
TEST(InstallationLock, ALinkInPlaceOfALockFileIsNotFollowed) {
  varno::test::TempDir dir("varno-installation-lock");
  const std::string data = dir.file("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string outside = dir.file("outside");
  WriteFile(outside, "kept");
  struct Case {
    const char* name;
    bool download_possible;  // the other lock file is a plain one
  };
  for (const Case& c : {Case{"instances.lock", true}, Case{"update.lock", false}}) {
    SCOPED_TRACE(c.name);
    const std::string at = data + "/" + c.name;
    const std::string missing = dir.file(std::string("missing-") + c.name);
    for (const std::string& target : {outside, missing}) {
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
      installation_lock lock(data);
      EXPECT_FALSE(lock.only_instance());
      EXPECT_EQ(try_lock_update_download(data).is_open(), c.download_possible);
      // The instance still counts itself in when it can.
      lock.join();
      ::unlink(at.c_str());
    }
    // A dangling link is not followed to create its target either.
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
    ::unlink((data + "/instances.lock").c_str());
    ::unlink((data + "/update.lock").c_str());
  }
  EXPECT_EQ(ReadFile(outside), "kept");
  struct stat info {};
  ASSERT_EQ(::stat(outside.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 4);
}

}  // namespace
