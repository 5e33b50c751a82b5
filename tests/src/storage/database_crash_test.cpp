// Crash safety with a real process: a child writes channels one transaction
// each and is killed with SIGKILL at a random moment; the file must pass
// SQLite's integrity check and hold every row whose write had returned.
#include "varno/database.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

using varno::test::ChildProcess;
using varno::test::RunCommand;

constexpr int kChannels = 1000;
constexpr int kRuns = 20;
// Each acknowledgement is "%05d\n".
constexpr off_t kAckLineSize = 6;

std::vector<std::string> CrashFileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

off_t CrashFileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

std::string CrashSql(const std::string& file, const std::string& sql) {
  const auto result = RunCommand("sqlite3 -batch '" + file + "' '" + sql + "'");
  EXPECT_EQ(result.exitCode, 0) << sql << ": " << result.output;
  return result.output;
}

TEST(DatabaseCrash, SigkillAtARandomMomentLosesNoAcknowledgedWrite) {
  ASSERT_TRUE(varno::test::ProgramExists("sqlite3")) << "the sqlite3 tool is needed";
  // In memory: a killed process leaves its writes in the page cache either
  // way, so what is tested is SQLite's journal and recovery, not the disk;
  // on a busy disk the 20 runs' thousands of fsyncs would take minutes.
  varno::test::TempDir dir("varno-db-crash", "/dev/shm");
  ASSERT_TRUE(dir.ok());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);

  int killed_mid_way = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string file = dir.file("crash" + std::to_string(run) + ".db");
    const std::string ack = dir.file("ack" + std::to_string(run));
    // Kill once this many writes were acknowledged, plus a random delay that
    // lands anywhere inside the next transaction.
    const int target = std::uniform_int_distribution<int>(0, kChannels)(random);
    const auto extra =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(random));

    ChildProcess child({VARNO_CRASH_WRITER, file, ack, std::to_string(kChannels)},
                       dir.file("writer.log"));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(varno::test::WaitFor([&] { return CrashFileSize(ack) >= target * kAckLineSize; }));
    std::this_thread::sleep_for(extra);
    child.signal(SIGKILL);
    child.stop();  // reaps it

    const auto acknowledged = CrashFileLines(ack);
    if (acknowledged.size() < static_cast<size_t>(kChannels)) ++killed_mid_way;
    for (size_t i = 0; i < acknowledged.size(); ++i) {
      ASSERT_EQ(std::stoi(acknowledged[i]), static_cast<int>(i));
    }

    if (CrashFileSize(file) == 0) {
      EXPECT_TRUE(acknowledged.empty());
      continue;
    }
    EXPECT_EQ(CrashSql(file, "PRAGMA integrity_check;"), "ok\n");
    // Opening again finishes any interrupted migration; then every
    // acknowledged channel is there, and at most one more (committed, killed
    // before its acknowledgement).
    database db(file);
    const db_rows rows = db.read_channels();
    ASSERT_GE(rows.size(), acknowledged.size());
    ASSERT_LE(rows.size(), acknowledged.size() + 1);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].at("id"), std::to_string(i + 1));
      EXPECT_EQ(rows[i].at("name"), "channel " + std::to_string(i));
    }
    EXPECT_EQ(CrashSql(file, "PRAGMA user_version;"), "13\n");
  }
  // The random targets put most kills in the middle of the writes.
  EXPECT_GT(killed_mid_way, kRuns / 2);
}

}  // namespace
