#include "basis/log/StandardFormatter.h"

#include <gtest/gtest.h>

#include "support/RecordingLogger.h"

namespace {

using namespace basis::log;

using varno::test::Record;

}  // namespace

TEST(StandardFormatter, Lines) {
  struct Case {
    Message record;
    std::string want;
  };
  const Case cases[] = {
      {Record(kInfo, 5'000'000, "f", 12, "msg"), "[1970-01-01 00:00:00.500] INFO f:12 msg"},
      {Record(kDebug, 0, "a/b", 0, ""), "[1970-01-01 00:00:00.000] DEBUG a/b:0 "},
      {Record(kWarning, 9'999, "f", 1, "x"), "[1970-01-01 00:00:00.000] WARNING f:1 x"},
      {Record(kError, 10'000, "f", 1, "x"), "[1970-01-01 00:00:00.001] ERROR f:1 x"},
      {Record(7, 0, "f", 1, "x"), "[1970-01-01 00:00:00.000] ??? f:1 x"},
      {Record(-1, 0, "f", 1, "x"), "[1970-01-01 00:00:00.000] ??? f:1 x"},
      // 2026-12-12 15:04:05.678 UTC
      {Record(kInfo, int64_t{1'797'087'845} * 10'000'000 + 6'789'999, "basis/src/net/UDPSocket",
              4294967295u, "100% {} %s"),
       "[2026-12-12 15:04:05.678] INFO basis/src/net/UDPSocket:4294967295 100% {} %s"},
  };
  StandardFormatter formatter;
  for (const auto& c : cases) EXPECT_EQ(formatter.format(c.record), c.want);
}
