// Database write and read rates, side by side with the sqlite3 tool doing the
// same inserts (one transaction each) on a file of the same schema.
//
//   database_bench [writes=2000] [reads=50000]
//
// Prints channel writes/s and UI-store writes/s for the database and for the
// sqlite3 tool with their ratio, and read_channel reads/s.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "varno/database.hpp"

namespace {

using bench_clock = std::chrono::steady_clock;

double bench_seconds_since(bench_clock::time_point start) {
  return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// Runs the sqlite3 tool on `file` with `script` as input; returns seconds or
// a negative value when it failed.
double bench_run_tool(const std::string& file, const std::string& script) {
  const auto start = bench_clock::now();
  const std::string command = "sqlite3 -batch '" + file + "' < '" + script + "' > /dev/null";
  if (std::system(command.c_str()) != 0) return -1;
  return bench_seconds_since(start);
}

std::string bench_seed_hex(int i) {
  char text[80];
  std::snprintf(text, sizeof text, "%064x", i);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 50000;
  char pattern[] = "/tmp/varno-db-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;

  const std::string ours = dir + "/ours.db";
  const std::string theirs = dir + "/tool.db";
  double channel_s = 0, ui_s = 0, read_s = 0;
  {
    database db(ours);
    std::array<uint8_t, 32> seed{};
    auto start = bench_clock::now();
    for (int i = 0; i < writes; ++i) {
      seed[0] = static_cast<uint8_t>(i);
      seed[1] = static_cast<uint8_t>(i >> 8);
      db.create_channel("udp://127.0.0.1:3004", "channel " + std::to_string(i), "user", "about",
                        seed, "key" + std::to_string(i), "2026-01-01 00:00:00", "");
    }
    channel_s = bench_seconds_since(start);

    const std::string payload(200, 'd');
    start = bench_clock::now();
    for (int i = 0; i < writes; ++i)
      db.write_ui_store("/item/" + std::to_string(i), "application/json", payload);
    ui_s = bench_seconds_since(start);

    start = bench_clock::now();
    size_t found = 0;
    for (int i = 0; i < reads; ++i) found += db.read_channel(std::to_string(1 + i % writes)).size();
    read_s = bench_seconds_since(start);
    if (found != static_cast<size_t>(reads) * 10) std::fprintf(stderr, "unexpected read result\n");
  }

  // The same schema for the tool, made by the database itself.
  { database db(theirs); }
  const std::string channel_script = dir + "/channels.sql";
  const std::string ui_script = dir + "/ui.sql";
  {
    std::ofstream out(channel_script);
    for (int i = 0; i < writes; ++i) {
      out << "insert into channels (tracker_url, name, username, about, swarm_key_seed, "
             "stream_key, created, "
             "wallet_address) values ('udp://127.0.0.1:3004', 'channel "
          << i << "', 'user', 'about', x'" << bench_seed_hex(i) << "', 'key" << i
          << "', '2026-01-01 00:00:00', NULL);\n";
    }
    std::ofstream ui(ui_script);
    const std::string payload(200, 'd');
    for (int i = 0; i < writes; ++i) {
      ui << "insert or replace into ui_store (path, content_type, data) values ('/item/" << i
         << "', 'application/json', cast('" << payload << "' as blob));\n";
    }
  }
  const double tool_channel_s = bench_run_tool(theirs, channel_script);
  const double tool_ui_s = bench_run_tool(theirs, ui_script);

  std::printf("database bench: %d writes, %d reads, files in %s\n", writes, reads, dir.c_str());
  std::printf("%-22s %14s %14s %12s\n", "", "database/s", "sqlite3 tool/s", "db/tool");
  auto row = [](const char* name, int count, double ours_s, double tool_s) {
    if (tool_s <= 0) {
      std::printf("%-22s %14.0f %14s %12s\n", name, count / ours_s, "failed", "-");
    } else {
      std::printf("%-22s %14.0f %14.0f %12.2f\n", name, count / ours_s, count / tool_s,
                  tool_s / ours_s);
    }
  };
  row("channel writes", writes, channel_s, tool_channel_s);
  row("ui-store writes", writes, ui_s, tool_ui_s);
  std::printf("%-22s %14.0f\n", "read_channel reads", reads / read_s);
  std::filesystem::remove_all(dir);
  return 0;
}
