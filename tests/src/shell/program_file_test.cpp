#include "program_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/TempDir.h"
#include "support/update_fixtures.h"

namespace {

using varno::test::update::ReadFile;
using varno::test::update::WriteFile;

// What an installation may do to the file at a program's name, and whether
// a process started from it then finds it replaced.
TEST(ProgramFile, TellsWhetherAnotherFileIsAtItsName) {
  varno::test::TempDir dir("varno-program-file");
  const std::string path = dir.file("varno");
  struct Case {
    const char* what;
    std::function<void()> change;
    bool replaced;
  } cases[] = {
      {"left alone", [] {}, false},
      {"a new file renamed over it",
       [&] {
         WriteFile(path + ".new", "version 1\n");
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       true},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, true},
      {"written again in place", [&] { WriteFile(path, "version 2, longer\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, "version 1\n");
    const program_file started(path);
    c.change();
    EXPECT_EQ(started.replaced(), c.replaced);
  }
  // Nothing found at the start: nothing to compare with.
  EXPECT_FALSE(program_file(dir.file("none")).replaced());
  EXPECT_FALSE(program_file("").replaced());

  char self[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  const program_file running = program_file::of_this_process();
  EXPECT_EQ(running.path(), self);
  EXPECT_FALSE(running.replaced());
}

// `exec` runs the file now at the name, with the arguments given; without a
// file there it returns and says why.
TEST(ProgramFile, ExecRunsTheFileNowAtItsName) {
  varno::test::TempDir dir("varno-program-file");
  const std::string path = dir.file("program");
  const std::string out = dir.file("out");
  WriteFile(path, "#!/bin/sh\necho old \"$@\" > '" + out + "'\n");
  ::chmod(path.c_str(), 0755);
  const program_file started(path);
  WriteFile(path + ".new", "#!/bin/sh\necho new \"$@\" > '" + out + "'\n");
  ::chmod((path + ".new").c_str(), 0755);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  ASSERT_TRUE(started.replaced());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string name = "varno", arg = "-w";
    char* argv[] = {name.data(), arg.data(), nullptr};
    started.exec(argv);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(out), "new -w\n");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::string name = "varno";
  char* argv[] = {name.data(), nullptr};
  errno = 0;
  started.exec(argv);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
