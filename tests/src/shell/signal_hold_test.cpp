#include "signal_hold.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/TempDir.h"
#include "support/update_fixtures.h"

namespace {

// While a hold lives, each signal that asks a program to end writes the
// notice and is remembered, and the process goes on; once the hold is gone
// the earlier disposition is back (here the default: SIGTERM ends it).
TEST(SignalHold, SignalsThatEndAProgramOnlyWriteTheNoticeWhileHeld) {
  varno::test::TempDir dir("varno-signal-hold");
  const std::string errors = dir.file("stderr");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    {
      signal_hold hold("held\n");
      if (hold.received() != 0) ::_exit(2);
      for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ::kill(::getpid(), number);
        if (hold.received() != number) ::_exit(10 + number);
      }
    }
    ::kill(::getpid(), SIGTERM);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
  EXPECT_EQ(varno::test::update::ReadFile(errors), "held\nheld\nheld\nheld\n");
}

}  // namespace
