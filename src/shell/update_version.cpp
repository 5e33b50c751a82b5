#include "update_version.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <limits>

#include "basis/log/Log.h"

const char* const current_product_version = "2.3.0.49";

std::vector<uint32_t> parse_version_numbers(const std::string& text) {
  std::vector<uint32_t> numbers;
  if (text.empty() || text[0] < '0' || text[0] > '9') return numbers;
  uint64_t current = 0;
  for (char c : text) {
    if (c == '\0') break;
    if (c >= '0' && c <= '9') {
      current = current * 10 + static_cast<uint64_t>(c - '0');
      if (current > std::numeric_limits<uint32_t>::max()) return {};
    } else if (c == '.' || c == ',') {
      numbers.push_back(static_cast<uint32_t>(current));
      current = 0;
    } else {
      return {};
    }
  }
  numbers.push_back(static_cast<uint32_t>(current));
  return numbers;
}

bool is_newer_version(const std::string& current, const std::string& offered) {
  const auto have = parse_version_numbers(current);
  const auto got = parse_version_numbers(offered);
  if (have.size() != 4 || got.size() != 4) {
    BASIS_LOG(basis::log::kDebug,
              "is_newer_version - version formating is wrong: curVer({}), newVer({}).", current,
              offered);
    return false;
  }
  for (size_t i = 0; i < 4; ++i) {
    if (got[i] != have[i]) return got[i] > have[i];
  }
  return false;
}

uint64_t pack_version(const std::vector<uint32_t>& numbers) {
  if (numbers.size() != 4) return 0;
  uint64_t packed = 0;
  for (uint32_t n : numbers) {
    if (n > 0xffff) return 0;
    packed = (packed << 16) | n;
  }
  return packed;
}

std::string version_to_string(uint64_t packed) {
  return fmt::format("{}.{}.{}.{}", (packed >> 48) & 0xffff, (packed >> 32) & 0xffff,
                     (packed >> 16) & 0xffff, packed & 0xffff);
}
