#include "basis/Text.h"

#include <unistd.h>

#include <cstdlib>

#include "basis/File.h"

namespace basis {

std::pair<std::string, uint16_t> SplitHostPort(const std::string& text, uint16_t defaultPort) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, defaultPort};
  // strtol (not atoi) so that out-of-range text is defined: it saturates.
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  return {text.substr(0, colon), static_cast<uint16_t>(static_cast<unsigned long>(port))};
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `s` (lead byte >= 0x80), or 0.
size_t Utf8SequenceLength(const unsigned char* s) {
  const unsigned char c = s[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;  // also stops at the terminating NUL
  return len;
}

}  // namespace

std::string URLEncode(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const unsigned char c = *p;
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string URLDecode(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '+') {
      out += ' ';
    } else if (*p == '%' && p[1] && p[2] && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
      out += static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      p += 2;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

std::string JSONEscape(const char* text) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++p;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      ++p;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
    } else if (const size_t len = Utf8SequenceLength(p)) {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    } else {
      out += "\\uFFFD";
      ++p;
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path) {
  InputFile in(path);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (in.bad()) return std::nullopt;
  // A file that shrank meanwhile yields what was there, not a zero-filled tail.
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

uint64_t TotalPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

std::string HexEncode(const void* data, size_t size) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kLowerHex[bytes[i] >> 4];
    text[2 * i + 1] = kLowerHex[bytes[i] & 0x0F];
  }
  return text;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexValue(static_cast<unsigned char>(text[2 * i]));
    const int low = HexValue(static_cast<unsigned char>(text[2 * i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

}  // namespace basis
