#include "basis/log/RepeatReport.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using basis::log::RepeatReport;

constexpr int64_t kMs = 1'000'000;

// Occurrences at the given times (milliseconds): which are logged, and with
// how many unlogged ones before them.
TEST(RepeatReportTest, LogsTheFirstAtOnceThenAtMostOncePerPeriodWithTheCountInBetween) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    std::vector<std::optional<uint64_t>> expected;
  };
  const std::vector<Case> cases = {
      {"one", {0}, {0}},
      {"a burst", {0, 1, 2, 999}, {0, std::nullopt, std::nullopt, std::nullopt}},
      {"a burst and one a period later", {0, 1, 2, 1000}, {0, std::nullopt, std::nullopt, 2}},
      {"steady, ten a second",
       {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 2000},
       {0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, 9, std::nullopt, 1}},
      {"after a quiet spell", {0, 5000, 5001, 9000}, {0, 0, std::nullopt, 1}},
      {"a clock that goes back", {5000, 4000, 4001}, {0, 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatReport report(1000 * kMs);
    std::vector<std::optional<uint64_t>> got;
    for (int64_t t : c.times) got.push_back(report.occurred(t * kMs));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RepeatReportTest, KeepsTheCountOfOccurrencesNotYetReported) {
  RepeatReport report(1000 * kMs);
  EXPECT_EQ(report.unlogged(), 0u);
  report.occurred(0);
  for (int i = 1; i <= 7; ++i) report.occurred(i * kMs);
  EXPECT_EQ(report.unlogged(), 7u);
  EXPECT_EQ(report.occurred(1000 * kMs), std::optional<uint64_t>(7));
  EXPECT_EQ(report.unlogged(), 0u);
}

}  // namespace
