#pragma once
// Text and byte helpers of the runtime library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace basis {

// Splits "host:port" at the first ':'. The port is the decimal number after
// the colon, truncated to 16 bits ("70000" gives 4464); no digits give 0.
// Without a colon the whole text is the host and the port is `defaultPort`.
// An IPv6 literal is split at its first colon as well.
std::pair<std::string, uint16_t> SplitHostPort(const std::string& text, uint16_t defaultPort);

// Form-style URL encoding: ASCII letters, digits, '-', '.' and '_' stay, a
// space becomes '+', every other byte becomes "%XX" (uppercase hex).
std::string URLEncode(const char* text);

// Reverses URLEncode: '+' is a space and "%XX" with two hex digits is that
// byte. A '%' not followed by two hex digits is kept as it stands.
std::string URLDecode(const char* text);

// Escapes text for use inside a JSON string (without the quotes): '"' and '\'
// get a backslash, control bytes become "\u00XX". Well-formed UTF-8 passes
// through unchanged; a byte that is not part of a well-formed UTF-8 sequence
// becomes "\uFFFD" so that the result is always valid JSON.
std::string JSONEscape(const char* text);

// Lowercase hexadecimal text of `size` bytes, two digits a byte.
std::string HexEncode(const void* data, size_t size);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(bytes.data(), bytes.size());
}
inline std::string HexEncode(const std::vector<uint8_t>& bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

// The bytes of hexadecimal text (either case, no separators). No value when
// the length is odd or a character is not a hex digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

// The whole contents of a file. No value when the file cannot be read or is
// empty.
std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path);

// The machine's total physical memory in bytes (0 when it cannot be queried).
uint64_t TotalPhysicalMemory();

}  // namespace basis
