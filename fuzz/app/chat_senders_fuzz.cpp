// Drives the chat server's table of senders and the names they hold with
// operations read from the input, as connections from strangers would, and
// checks its promises: what it keeps stays within its bounds, a sender's
// name is never another's, and a name is free once its sender has been
// away longer than the hold.
//
// Input: 4 bytes per operation: [kind][sender][name][time step]. A sender
// byte picks one of 64 app ids at one of 8 addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "varno/chat_senders.hpp"

namespace {

constexpr size_t kNames = 2;
constexpr size_t kAwayPerAddress = 3;
constexpr size_t kAway = 10;
constexpr int64_t kHold = 1000;

std::vector<std::string> chat_senders_fuzz_keys(uint8_t name) {
  const std::string text(1, char('a' + name % 16));
  return {"s" + text, "f" + text};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chat_sender_table table(kNames, kAwayPerAddress, kAway, kHold);
  std::map<std::string, int> open;  // connections per sender, as the caller counts them
  int64_t now = 0;
  for (size_t at = 0; at + 4 <= size; at += 4) {
    const uint8_t kind = data[at] % 3, who = data[at + 1], name = data[at + 2];
    now += data[at + 3] * 10;
    const std::string address = "10.0.0." + std::to_string(who % 8);
    const std::string sender = address + "\n" + std::to_string(who / 8 % 8);
    const bool stays = who % 5 != 0;
    switch (kind) {
      case 0:
        table.join(sender, address, stays, now);
        ++open[sender];
        break;
      case 1:
        if (open[sender] == 0) break;
        table.leave(sender, now);
        --open[sender];
        break;
      case 2: {
        if (open[sender] == 0) break;
        const auto keys = chat_senders_fuzz_keys(name);
        if (!table.held_by_another(keys, sender, now)) table.hold(sender, keys);
        // Held now, by it or by another: no third sender may take it.
        if (!table.held_by_another(keys, "nobody", now)) std::abort();
        break;
      }
    }
    size_t connected = 0;
    for (const auto& [s, n] : open) connected += n > 0;
    if (table.away() > kAway) std::abort();
    if (table.senders() > connected + table.away()) std::abort();
    if (table.held_keys() > table.senders() * kNames * 2) std::abort();
  }
  // Everyone leaves; after the hold nothing is kept.
  for (const auto& [sender, n] : open)
    for (int i = 0; i < n; ++i) table.leave(sender, now);
  if (table.away() > kAway) std::abort();
  if (table.held_by_another(chat_senders_fuzz_keys(0), "nobody", now + kHold) ||
      table.senders() != 0 || table.held_keys() != 0)
    std::abort();
  return 0;
}
