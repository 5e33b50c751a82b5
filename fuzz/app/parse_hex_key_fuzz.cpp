// parse_hex_key on arbitrary text: never reads out of bounds, and whatever it
// accepts is 64 hex digits (after an optional 0x) that print back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varno/stream_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::array<uint8_t, 32> out{};
  if (!parse_hex_key(text, out)) return 0;
  std::string_view digits = text;
  if (digits.size() == 66) digits.remove_prefix(2);
  if (digits.size() != 64) std::abort();
  stream_keys keys;
  keys.public_key = out;
  const std::string again = stream_key_to_hex(keys);
  for (size_t i = 0; i < 64; ++i) {
    char c = digits[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != again[i]) std::abort();
  }
  return 0;
}
