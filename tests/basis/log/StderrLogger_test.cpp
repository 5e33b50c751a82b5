#include "basis/log/StderrLogger.h"

#include <gtest/gtest.h>

#include <string>

#include "support/RecordingLogger.h"

namespace {

using namespace basis::log;

using varno::test::Record;

// What a logger writes to standard error for the records given.
template <typename... Records>
std::string StderrOf(StderrLogger& logger, Records... records) {
  testing::internal::CaptureStderr();
  (logger.log(records), ...);
  return testing::internal::GetCapturedStderr();
}

TEST(StderrLogger, ToolFormKeepsItsLevelsAndNamesTheProgram) {
  StderrLogger tool("varno-watch", kWarning);
  EXPECT_EQ(StderrOf(tool, Record(kDebug, 0, "f", 1, "d"), Record(kInfo, 0, "f", 2, "i"),
                     Record(kWarning, 0, "f", 3, "w"), Record(kError, 0, "f", 4, "e")),
            "varno-watch: w\nvarno-watch: e\n");
}

TEST(StderrLogger, DefaultFormWritesEveryRecordAsTheStandardLine) {
  StderrLogger all;
  EXPECT_EQ(StderrOf(all, Record(kDebug, 5'000'000, "f", 12, "msg"), Record(7, 0, "g", 1, "odd")),
            "[1970-01-01 00:00:00.500] DEBUG f:12 msg\n[1970-01-01 00:00:00.000] ??? g:1 odd\n");
}

}  // namespace
