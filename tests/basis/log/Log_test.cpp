#include "basis/log/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/RecordingLogger.h"

namespace {

using namespace basis::log;
using varno::test::RecordingLogger;
using varno::test::ScopedRecordingLogger;

// Counts how often it is formatted, to prove suppressed messages cost nothing.
struct CountsFormatting {
  int* count;
};
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const CountsFormatting& c) {
  ++*c.count;
  return out << "counted";
}

}  // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string> {
  auto format(const CountsFormatting& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string>::format("counted", ctx);
  }
};

template <>
struct fmt::printf_formatter<CountsFormatting>
    : basis::log::detail::StreamPrintfFormatter<CountsFormatting> {};

TEST(Log, PrintfArgumentsAreNotFormattedBelowTheThreshold) {
  ScopedRecordingLogger rec(kWarning);
  int formatted = 0;
  BASIS_LOGF(kDebug, "%s", CountsFormatting{&formatted});
  BASIS_LOGF(kInfo, "%s", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  BASIS_LOGF(kWarning, "%s", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(rec->records().size(), 1u);
  EXPECT_EQ(rec->records()[0].text, "counted");
}

TEST(Log, ObjectPointersPrintAsAddresses) {
  struct Peer {
  } peer;
  const Peer* p = &peer;
  const std::string address = fmt::format("{}", static_cast<const void*>(p));
  EXPECT_EQ(FormatMessagePrintf("%p: %s", p, "joined"), address + ": joined");
  EXPECT_EQ(FormatMessage("{}", p), address);
  char name[] = "mutable";
  EXPECT_EQ(FormatMessagePrintf("%s", static_cast<char*>(name)), "mutable");
}

TEST(Log, LevelThresholdDecidesFormattingAndDelivery) {
  ScopedRecordingLogger rec(kInfo);
  int formatted = 0;
  BASIS_LOG(kDebug, "value {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(rec->records().empty());

  BASIS_LOG(kInfo, "value {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(rec->records().size(), 1u);
  EXPECT_EQ(rec->records()[0].text, "value counted");
  EXPECT_EQ(rec->records()[0].level, kInfo);

  gLevel.exchange(kError);
  BASIS_LOGF(kWarning, "%d", 1);
  BASIS_LOGF(kError, "%d", 2);
  ASSERT_EQ(rec->records().size(), 2u);
  EXPECT_EQ(rec->records()[1].text, "2");
}

TEST(Log, DirectCallBypassesTheLevelTest) {
  ScopedRecordingLogger rec(kError);
  Log(kDebug, "f", 7, "direct");
  ASSERT_EQ(rec->records().size(), 1u);
  EXPECT_STREQ(rec->records()[0].file, "f");
  EXPECT_EQ(rec->records()[0].line, 7u);
  EXPECT_GT(rec->records()[0].time, int64_t{16'000'000'000'000'000});  // after 2020
}

TEST(Log, BadFormatsLogTheFormatText) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {FormatMessage("{} and {}", 1), "{} and {}"},
      {FormatMessage("{:d}", std::string("x")), "{:d}"},
      {FormatMessagePrintf("%s and %s", "a"), "%s and %s"},
      {FormatMessage("{0:.{1}}", 3.14159, 2), "3.1"},
      {FormatMessagePrintf("%s:%u %hu %x", "h", 5u, uint16_t{80}, 255u), "h:5 80 ff"},
      {FormatMessage("{} {}", std::string("a"), 4), "a 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Log, ClassTypesPrintInBothForms) {
  boost::asio::ip::udp::endpoint ep(boost::asio::ip::make_address("10.1.2.3"), 3004);
  EXPECT_EQ(FormatMessage("{}", ep), "10.1.2.3:3004");
  EXPECT_EQ(FormatMessagePrintf("%s", ep), "10.1.2.3:3004");
  boost::asio::ip::udp::endpoint ep6(boost::asio::ip::make_address("::1"), 5);
  EXPECT_EQ(FormatMessage("{}", ep6), "[::1]:5");
  boost::system::error_code ec(111, boost::system::system_category());
  EXPECT_EQ(FormatMessage("{}", ec), "system:111");
  EXPECT_EQ(FormatMessagePrintf("%s", ec), "system:111");
  std::filesystem::path p("logs/a b.log");
  EXPECT_EQ(FormatMessagePrintf("%s", p), "\"logs/a b.log\"");
  EXPECT_EQ(FormatMessage("{}", p), "\"logs/a b.log\"");
}

TEST(Log, SetLoggerReplacesAndReleases) {
  auto first = std::make_shared<RecordingLogger>();
  std::weak_ptr<RecordingLogger> weakFirst = first;
  SetLogger(first);
  first.reset();
  EXPECT_FALSE(weakFirst.expired());
  SetLogger(nullptr);  // the previous logger is destroyed here
  EXPECT_TRUE(weakFirst.expired());
  Log(kError, "f", 1, "to nowhere");  // a NullLogger swallows it
  auto current = GetLogger();
  EXPECT_NE(dynamic_cast<NullLogger*>(current.get()), nullptr);
}

// Threads keep logging while the logger is replaced and the replaced one
// released: no record may reach a logger after its last owner let it go
// (the sanitizer builds catch it if one does).
TEST(Log, ConcurrentLoggingWhileTheLoggerIsReplaced) {
  struct CountingLogger : LoggerInterface {
    explicit CountingLogger(std::atomic<size_t>* total) : total(total) {}
    void log(Message) override { total->fetch_add(1); }
    std::atomic<size_t>* total;
  };
  std::atomic<size_t> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&] {
      while (!stop) Log(kError, "f", 1, "busy");
    });
  // At least 2000 replacements, and on until a writer got a record through
  // (on a loaded machine the writers may not run during the first ones).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0;
       round < 2000 || (delivered.load() == 0 && std::chrono::steady_clock::now() < limit);
       ++round) {
    SetLogger(std::make_shared<CountingLogger>(&delivered));
    std::this_thread::yield();
    SetLogger(nullptr);
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(delivered.load(), 0u);
}

TEST(Log, CallSitesNameTheirSourceRelativeToTheRepository) {
  ScopedRecordingLogger rec(kDebug);
  BASIS_LOG(kInfo, "where");
  ASSERT_EQ(rec->records().size(), 1u);
  EXPECT_STREQ(rec->records()[0].file, "tests/basis/log/Log_test");
}
