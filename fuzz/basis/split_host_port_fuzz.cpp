// SplitHostPort against a reference parser: the host is the text before the
// first ':', the port the decimal number after it as strtol reads it
// (saturating), truncated to 16 bits; without a ':' the default port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <string>

#include "basis/Text.h"

namespace {

uint16_t ReferencePort(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Magnitude with saturation at the bounds of long.
  unsigned long long magnitude = 0;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(LONG_MAX) + 1 : LONG_MAX;
  bool saturated = false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (saturated) continue;
    const unsigned digit = static_cast<unsigned>(*text - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  const unsigned long value = negative ? 0UL - static_cast<unsigned long>(magnitude)
                                       : static_cast<unsigned long>(magnitude);
  return static_cast<uint16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t defaultPort = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto [host, port] = basis::SplitHostPort(text, defaultPort);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    if (host != text || port != defaultPort) std::abort();
  } else {
    if (host != text.substr(0, colon)) std::abort();
    if (port != ReferencePort(text.c_str() + colon + 1)) std::abort();
  }
  return 0;
}
