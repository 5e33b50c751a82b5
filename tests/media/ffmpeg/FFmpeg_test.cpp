#include "media/ffmpeg/FFmpeg.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "support/RecordingLogger.h"

namespace media::ffmpeg {
namespace {

using varno::test::ScopedRecordingLogger;

void callLog(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogCallback(nullptr, level, format, arguments);
  va_end(arguments);
}

struct LevelCase {
  int ffmpegLevel;
  int ours;  // -1: never logged
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << "FFmpeg level " << c.ffmpegLevel; }

class LogLevelMapTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelMapTest, MapsAndFilters) {
  const LevelCase& c = GetParam();
  const std::optional<int> mapped = MapLogLevel(c.ffmpegLevel);
  EXPECT_EQ(mapped.value_or(-1), c.ours);

  ScopedRecordingLogger log(basis::log::kDebug);
  callLog(c.ffmpegLevel, "level %d\n", c.ffmpegLevel);
  const auto records = log->records();
  if (c.ours < 0) {
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, c.ours);
  EXPECT_EQ(records[0].text, "FFmpeg: level " + std::to_string(c.ffmpegLevel));
  EXPECT_STREQ(records[0].file, "media/src/ffmpeg/FFmpeg");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogLevelMapTest,
    ::testing::Values(LevelCase{AV_LOG_QUIET, -1}, LevelCase{-7, basis::log::kError},
                      LevelCase{AV_LOG_PANIC, basis::log::kError},
                      LevelCase{AV_LOG_FATAL, basis::log::kError},
                      LevelCase{AV_LOG_ERROR, basis::log::kError}, LevelCase{17, basis::log::kInfo},
                      LevelCase{AV_LOG_WARNING, basis::log::kInfo},
                      LevelCase{AV_LOG_INFO, basis::log::kInfo}, LevelCase{33, basis::log::kDebug},
                      LevelCase{AV_LOG_VERBOSE, basis::log::kDebug},
                      LevelCase{47, basis::log::kDebug}, LevelCase{AV_LOG_DEBUG, -1},
                      LevelCase{AV_LOG_TRACE, -1}, LevelCase{-100, -1}));

TEST(FFmpegLogTest, WarningEndingInNewlineIsLoggedAtInfoWithoutIt) {
  ScopedRecordingLogger log(basis::log::kInfo);
  callLog(AV_LOG_WARNING, "Estimating %s \t\r\n", "things");
  const auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, basis::log::kInfo);
  EXPECT_EQ(records[0].text, "FFmpeg: Estimating things");
}

TEST(FFmpegLogTest, VerboseOnlyAtDebugThreshold) {
  {
    ScopedRecordingLogger log(basis::log::kInfo);
    callLog(AV_LOG_VERBOSE, "verbose\n");
    callLog(AV_LOG_DEBUG, "debug\n");
    EXPECT_TRUE(log->records().empty());
  }
  {
    ScopedRecordingLogger log(basis::log::kError);
    callLog(AV_LOG_WARNING, "warning\n");
    callLog(AV_LOG_ERROR, "error\n");
    ASSERT_EQ(log->records().size(), 1u);
    EXPECT_EQ(log->records()[0].text, "FFmpeg: error");
  }
}

TEST(FFmpegLogTest, LongMessagesAreTruncatedTo511Characters) {
  struct Case {
    size_t length;
    bool truncated;
  };
  for (const Case c : {Case{510, false}, Case{511, false}, Case{512, true}, Case{600, true}}) {
    ScopedRecordingLogger log(basis::log::kDebug);
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text.push_back(char('a' + i % 26));
    callLog(AV_LOG_ERROR, "%s", text.c_str());
    const auto records = log->records();
    ASSERT_EQ(records.size(), 1u) << c.length;
    if (c.truncated)
      EXPECT_EQ(records[0].text, "FFmpeg (truncated): " + text.substr(0, 511)) << c.length;
    else
      EXPECT_EQ(records[0].text, "FFmpeg: " + text) << c.length;
  }
}

TEST(FFmpegLogTest, TruncatedTextKeepsTrailingWhiteSpace) {
  ScopedRecordingLogger log(basis::log::kDebug);
  const std::string text = std::string(505, 'x') + std::string(95, ' ');
  callLog(AV_LOG_ERROR, "%s", text.c_str());
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].text, "FFmpeg (truncated): " + text.substr(0, 511));
}

TEST(FFmpegLogTest, EncodingErrorLogsTheFormat) {
  std::setlocale(LC_ALL, "C");
  ScopedRecordingLogger log(basis::log::kDebug);
  const wchar_t bad[] = {wchar_t(0x20AC), 0};  // not representable in the C locale
  callLog(AV_LOG_WARNING, "euro %ls", bad);
  const auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, basis::log::kError);
  EXPECT_EQ(records[0].text, "vsnprintf encoding error for format string: euro %ls");
}

TEST(FFmpegLogTest, EnsureInitializedConcurrentlyInstallsTheBridgeOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { EnsureInitialized(); });
  for (auto& t : threads) t.join();
  ScopedRecordingLogger log(basis::log::kDebug);
  av_log(nullptr, AV_LOG_ERROR, "through the bridge %d\n", 7);
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].text, "FFmpeg: through the bridge 7");
}

}  // namespace
}  // namespace media::ffmpeg
