// Repairs arbitrary bytes as chat text and checks the promises: the result is
// well-formed UTF-8 by a decoder of its own here, valid input comes back
// unchanged, repairing twice changes nothing, every input byte yields at most
// one replacement, and the chat message form repairs each text alike; the
// removal of bidirectional controls leaves UTF-8 without any, removes
// nothing else, and changes nothing the second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varno/chat_text.hpp"

namespace {

// Strict decoding: shortest forms only, no surrogates, nothing past U+10FFFF.
bool chat_text_fuzz_well_formed(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  const bool changed = make_valid_utf8(text);
  const bool valid = chat_text_fuzz_well_formed(input);
  if (changed == valid) std::abort();
  if (is_valid_utf8_text(input) != valid) std::abort();
  if (!chat_text_fuzz_well_formed(text)) std::abort();
  if (!changed && text != input) std::abort();
  if (text.size() > 3 * input.size()) std::abort();
  std::string again = text;
  if (make_valid_utf8(again) || again != text) std::abort();

  live::proto::ChatMessage message;
  message.set_username(input);
  message.set_message(input);
  if (make_chat_message_valid_utf8(message) != changed) std::abort();
  if (message.username() != text || message.message() != text || message.has_app_id())
    std::abort();

  std::string plain = text;
  const bool removed = remove_bidi_controls(plain);
  if (!chat_text_fuzz_well_formed(plain) || removed != (plain != text)) std::abort();
  std::string twice = plain;
  if (remove_bidi_controls(twice) || twice != plain) std::abort();
  // What is left is the text without U+061C, U+200E, U+200F, U+202A..U+202E
  // and U+2066..U+2069, each three bytes but U+061C (two).
  size_t controls = 0;
  for (const char* control : {"\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA",
                              "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                              "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"}) {
    const std::string c = control;
    for (size_t at = text.find(c); at != std::string::npos; at = text.find(c, at + c.size()))
      controls += c.size();
    if (plain.find(c) != std::string::npos) std::abort();
  }
  if (plain.size() + controls != text.size()) std::abort();
  return 0;
}
