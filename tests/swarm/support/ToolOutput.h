#pragma once
// Reading what a tool run by a test (varno::test::ChildProcess) has printed:
// the first line holding a text, how many lines hold it, and waiting for
// either. Lines that are not JSON objects (a warning on standard error) are
// left out where the tests parse JSON.
#include <chrono>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Subprocess.h"

namespace varno::test {

inline std::vector<std::string> OutputLines(const ChildProcess& child) {
  std::istringstream in(child.output());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that are JSON objects (the tools' events and summaries).
inline std::vector<std::string> JsonLines(const ChildProcess& child) {
  std::vector<std::string> lines;
  for (auto& line : OutputLines(child))
    if (!line.empty() && line.front() == '{' && line.back() == '}')
      lines.push_back(std::move(line));
  return lines;
}

inline std::optional<std::string> LineWith(const ChildProcess& child, const std::string& needle) {
  for (auto& line : OutputLines(child))
    if (line.find(needle) != std::string::npos) return line;
  return std::nullopt;
}

inline size_t CountLinesWith(const ChildProcess& child, const std::string& needle) {
  size_t n = 0;
  for (const auto& line : OutputLines(child)) n += line.find(needle) != std::string::npos;
  return n;
}

// Waits (polling every 50 ms, at most `limit`) until `count` lines hold
// `needle`; `found` gets the first such line.
inline bool WaitForLines(const ChildProcess& child, const std::string& needle, size_t count,
                         std::chrono::milliseconds limit, std::string* found = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (CountLinesWith(child, needle) >= count) {
      if (found) *found = LineWith(child, needle).value_or("");
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline bool WaitForLine(const ChildProcess& child, const std::string& needle, std::string* found,
                        std::chrono::milliseconds limit) {
  return WaitForLines(child, needle, 1, limit, found);
}

}  // namespace varno::test
