// Lines per second of the file logger (the whole log call: level test,
// formatting, time stamp, standard formatter, write, flush) against spdlog's
// rotating file sink with the same line shape, the same flush after every
// line and the same rotation limits, with 1 and 8 threads.
//   file_logger_bench [lines per run, default 400000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "basis/log/FileLogger.h"
#include "basis/log/Log.h"

#ifdef VARNO_HAVE_SPDLOG
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxSize = 16 << 20;  // rotate every 16 MiB
constexpr size_t kMaxFiles = 5;        // the live file and 4 rotated ones

// The first line of a log file, to show that both write the same lines.
std::string FirstLine(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "(none)";
  char buffer[256] = "";
  if (!std::fgets(buffer, sizeof buffer, f)) buffer[0] = 0;
  std::fclose(f);
  std::string line = buffer;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

fs::path FreshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("varno-bench-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename WriteLines>
double LinesPerSecond(int threads, int lines, WriteLines writeLines) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { writeLines(t, lines / threads); });
  for (auto& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (lines / threads) * threads / seconds;
}

double Ours(int threads, int lines, bool show) {
  const fs::path dir = FreshDir("ours-" + std::to_string(threads));
  basis::log::SetLogger(
      std::make_shared<basis::log::FileLogger>((dir / "bench.log").c_str(), kMaxSize, kMaxFiles));
  basis::log::gLevel.exchange(basis::log::kInfo);
  const double rate = LinesPerSecond(threads, lines, [](int t, int n) {
    for (int i = 0; i < n; ++i)
      BASIS_LOG(basis::log::kInfo, "peer {}:{} joined club {} at sequence {}", "10.1.2.3", 3004 + t,
                i % 6, i);
  });
  basis::log::SetLogger(nullptr);
  if (show && threads == 1)
    std::printf("  FileLogger line: %s\n", FirstLine(dir / "bench.log").c_str());
  return rate;
}

#ifdef VARNO_HAVE_SPDLOG
double Spdlog(int threads, int lines, bool show) {
  const fs::path dir = FreshDir("spdlog-" + std::to_string(threads));
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "bench.log").string(),
                                                                     kMaxSize, kMaxFiles - 1);
  auto logger = std::make_shared<spdlog::logger>("bench", sink);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] %l %g:%# %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  const double rate = LinesPerSecond(threads, lines, [&](int t, int n) {
    for (int i = 0; i < n; ++i)
      logger->log(spdlog::source_loc{"bench/basis/file_logger_bench", __LINE__, ""},
                  spdlog::level::info, "peer {}:{} joined club {} at sequence {}", "10.1.2.3",
                  3004 + t, i % 6, i);
  });
  logger.reset();
  if (show && threads == 1)
    std::printf("  spdlog line:     %s\n", FirstLine(dir / "bench.log").c_str());
  return rate;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 400'000;
  std::printf(
      "file logger: %d lines per run, flush after every line, rotation at %zu bytes, %zu files\n",
      lines, kMaxSize, kMaxFiles);
  // Three alternating rounds per configuration; the median of each side is
  // printed, so the order of the runs and one noisy round do not decide.
  constexpr int kRounds = 3;
  for (int threads : {1, 8}) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      const bool show = round == 0;
      ours.push_back(Ours(threads, lines, show));
#ifdef VARNO_HAVE_SPDLOG
      theirs.push_back(Spdlog(threads, lines, show));
#endif
    }
#ifdef VARNO_HAVE_SPDLOG
    std::printf(
        "%d thread%s: FileLogger %.0f lines/s, spdlog rotating_file_sink_mt %.0f lines/s, ratio "
        "%.2f\n",
        threads, threads == 1 ? " " : "s", Median(ours), Median(theirs),
        Median(ours) / Median(theirs));
#else
    std::printf("%d thread%s: FileLogger %.0f lines/s (spdlog not found)\n", threads,
                threads == 1 ? " " : "s", Median(ours));
#endif
  }
  fs::remove_all(fs::temp_directory_path() / ("varno-bench-" + std::to_string(getpid())));
  return 0;
}
