// Writes `count` channels into the database at `path`, one transaction each,
// and after each write has returned appends its number to `ack_path` as one
// fixed-width line ("%05d\n"). The crash-safety test kills it at a random
// moment and checks that every acknowledged row survived.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "varno/database.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s database ack-file count\n", argv[0]);
    return 2;
  }
  try {
    database db(argv[1]);
    const int ack = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    if (ack < 0) return 3;
    const int count = std::atoi(argv[3]);
    std::array<uint8_t, 32> seed{};
    for (int i = 0; i < count; ++i) {
      seed[0] = static_cast<uint8_t>(i);
      seed[1] = static_cast<uint8_t>(i >> 8);
      const std::string name = "channel " + std::to_string(i);
      db.create_channel("udp://127.0.0.1:3004", name, "user", "about " + name, seed,
                        "key" + std::to_string(i), "2026-01-01 00:00:00", "");
      char line[16];
      const int n = std::snprintf(line, sizeof line, "%05d\n", i);
      if (::write(ack, line, static_cast<size_t>(n)) != n) return 4;
    }
    ::close(ack);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crash writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
