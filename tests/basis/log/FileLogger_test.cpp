#include "basis/log/FileLogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/RecordingLogger.h"

namespace fs = std::filesystem;
using namespace basis::log;

namespace {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("varno-filelogger-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the record's text as the line (so file contents are easy to check).
struct TextOnly : FormatterInterface {
  std::string format(const Message& m) const override { return m.text; }
};

Message Text(std::string text) {
  Message m;
  m.text = std::move(text);
  return m;
}

}  // namespace

TEST(FileLogger, AppendsFormattedLinesAndCreatesDirectories) {
  TempDir dir;
  const fs::path path = dir / "a/b/c/app.log";
  {
    FileLogger logger(path.c_str(), 0, 20);
    Message m;
    m.level = kInfo;
    m.time = 5'000'000;
    m.file = "f";
    m.line = 12;
    m.text = "msg";
    logger.log(m);
    logger.log(Text("second"));
  }
  EXPECT_EQ(Read(path),
            "[1970-01-01 00:00:00.500] INFO f:12 msg\n[1970-01-01 00:00:00.000] INFO :0 second\n");
  // Reopening appends.
  {
    FileLogger logger(std::make_shared<TextOnly>(), path.c_str(), 0, 20);
    logger.log(Text("third"));
  }
  EXPECT_NE(Read(path).find("second\nthird\n"), std::string::npos);
}

TEST(FileLogger, RotatedNamesAreZeroFilledToTheWidthOfTheLastIndex) {
  struct Case {
    size_t maxFiles;
    size_t index;
    std::string suffix;
  };
  const Case cases[] = {{20, 1, ".01"}, {20, 19, ".19"}, {5, 1, ".1"},   {5, 4, ".4"},
                        {10, 9, ".9"},  {11, 10, ".10"}, {11, 1, ".01"}, {101, 7, ".007"},
                        {2, 1, ".1"},   {1, 1, ".1"},    {0, 1, ".1"}};
  TempDir dir;
  const std::string path = (dir / "x.log").string();
  for (const auto& c : cases) {
    FileLogger logger(path.c_str(), 100, c.maxFiles);
    EXPECT_EQ(logger.rotatedName(c.index), path + c.suffix) << c.maxFiles << " " << c.index;
  }
}

TEST(FileLogger, RotatesBySizeKeepingMaxFilesMinusOneOldFiles) {
  struct Case {
    size_t maxFiles;
    std::vector<std::string> names;  // rotated names expected to exist, newest first
  };
  const Case cases[] = {
      {5, {".1", ".2", ".3", ".4"}},
      {20,
       {".01", ".02", ".03", ".04", ".05", ".06", ".07", ".08", ".09", ".10", ".11", ".12", ".13",
        ".14", ".15", ".16", ".17", ".18", ".19"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir / "r.log";
    FileLogger logger(std::make_shared<TextOnly>(), path.c_str(), 10, c.maxFiles);
    // Each line is 10 bytes with its '\n', so every line after the first rotates.
    const int lines = static_cast<int>(c.maxFiles) + 3;
    for (int i = 0; i < lines; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "line %04d", i);
      logger.log(Text(text));
    }
    EXPECT_EQ(Read(path), "line " + std::string(4 - std::to_string(lines - 1).size(), '0') +
                              std::to_string(lines - 1) + "\n");
    for (size_t k = 0; k < c.names.size(); ++k) {
      const fs::path rotated = path.string() + c.names[k];
      char want[16];
      std::snprintf(want, sizeof want, "line %04d\n", lines - 2 - static_cast<int>(k));
      EXPECT_EQ(Read(rotated), want) << rotated;
    }
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, c.maxFiles);
  }
}

TEST(FileLogger, ZeroMaxSizeNeverRotates) {
  TempDir dir;
  const fs::path path = dir / "z.log";
  FileLogger logger(std::make_shared<TextOnly>(), path.c_str(), 0, 3);
  for (int i = 0; i < 1000; ++i) logger.log(Text("0123456789"));
  EXPECT_EQ(fs::file_size(path), 11000u);
  EXPECT_FALSE(fs::exists(path.string() + ".1"));
}

TEST(FileLogger, ZeroOrOneMaxFilesKeepsNoRotatedFile) {
  for (size_t maxFiles : {size_t{0}, size_t{1}}) {
    TempDir dir;
    const fs::path path = dir / "one.log";
    FileLogger logger(std::make_shared<TextOnly>(), path.c_str(), 10, maxFiles);
    for (int i = 0; i < 5; ++i) logger.log(Text("line " + std::to_string(i) + "abc"));
    EXPECT_EQ(Read(path), "line 4abc\n") << maxFiles;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 1u) << maxFiles;
  }
}

TEST(FileLogger, ExistingFileAtTheLimitRotatesBeforeTheFirstLine) {
  TempDir dir;
  const fs::path path = dir / "old.log";
  std::ofstream(path) << std::string(99, 'x') << "\n";
  FileLogger logger(std::make_shared<TextOnly>(), path.c_str(), 100, 5);
  logger.log(Text("fresh"));
  EXPECT_EQ(Read(path), "fresh\n");
  EXPECT_EQ(fs::file_size(path.string() + ".1"), 100u);
}

TEST(FileLogger, FailedRenameKeepsAndContinuesTheLiveLog) {
  TempDir dir;
  const fs::path path = dir / "keep.log";
  // A non-empty directory where the rotated file should go: it can be neither
  // removed nor replaced, so the rename of the live file fails.
  fs::create_directories(path.string() + ".1/blocker");
  FileLogger logger(std::make_shared<TextOnly>(), path.c_str(), 10, 2);
  logger.log(Text("first 789"));  // 10 bytes
  logger.log(Text("second 89"));  // rotation fails: appended
  logger.log(Text("third 789"));  // the next attempt fails the same way
  EXPECT_EQ(Read(path), "first 789\nsecond 89\nthird 789\n");
  // Once the obstacle is gone, rotation works again.
  fs::remove_all(path.string() + ".1");
  logger.log(Text("fourth 89"));
  EXPECT_EQ(Read(path), "fourth 89\n");
  EXPECT_EQ(Read(path.string() + ".1"), "first 789\nsecond 89\nthird 789\n");
}

TEST(FileLogger, FailedReopenIsRetriedAtTheNextWrite) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  const fs::path path = logs / "retry.log";
  FileLogger logger(std::make_shared<TextOnly>(), path.c_str(), 10, 3);
  logger.log(Text("before 89"));
  fs::remove_all(logs);           // the folder disappears under the logger
  logger.log(Text("lost 6789"));  // rotation cannot reopen: dropped
  logger.log(Text("lost again"));
  fs::create_directories(logs);
  logger.log(Text("after 789"));
  EXPECT_EQ(Read(path), "after 789\n");
}

TEST(FileLogger, UnopenableFileIsReportedOnceAndThenSilent) {
  varno::test::ScopedRecordingLogger rec(kInfo);
  TempDir dir;
  const fs::path path = dir / "is-a-directory";
  fs::create_directories(path);
  FileLogger logger(path.c_str(), 100, 5);
  ASSERT_EQ(rec->records().size(), 1u);
  EXPECT_EQ(rec->records()[0].level, kError);
  EXPECT_EQ(rec->records()[0].text, "couldn't open " + path.string() + " for logging");
  for (int i = 0; i < 50; ++i) logger.log(Text("nothing"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::is_empty(path));
  EXPECT_EQ(rec->records().size(), 1u);
}

TEST(FileLogger, DirectoryThatCannotBeCreatedThrows) {
  TempDir dir;
  std::ofstream(dir / "plain") << "x";
  const fs::path path = dir / "plain/sub/app.log";
  try {
    FileLogger logger(path.c_str(), 0, 5);
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
  }
}

TEST(FileLogger, ConcurrentWritersNeverSplitLinesOrLoseThem) {
  TempDir dir;
  const fs::path path = dir / "threads.log";
  constexpr int kThreads = 8, kLines = 400;
  {
    FileLogger logger(std::make_shared<TextOnly>(), path.c_str(), 4096, 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i)
          logger.log(Text("thread " + std::to_string(t) + " line " + std::to_string(i) + " end"));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::regex shape("thread [0-7] line [0-9]+ end");
  size_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::istringstream lines(Read(entry.path()));
    for (std::string line; std::getline(lines, line); ++total)
      EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(total, size_t{kThreads} * kLines);
}

TEST(MakeFileLogger, BuildsTheFileUnderTheBaseFolder) {
  TempDir dir;
  auto logger = MakeFileLogger(dir.path().string(), "varno", nullptr, 0, 5);
  ASSERT_TRUE(logger);
  Message m = Text("hello");
  logger->log(m);
  logger.reset();
  EXPECT_NE(Read(dir / "varno/varno.log").find("hello"), std::string::npos);

  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(MakeFileLogger((dir / "file").string(), "varno", nullptr, 0, 5));
  EXPECT_FALSE(MakeFileLogger("", "varno", nullptr, 0, 5));
}
