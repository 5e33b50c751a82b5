#include "varno/chat_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace {

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// At `at`, the length of a well-formed sequence (`complete` true), or of the
// maximal ill-formed subpart to replace (`complete` false, at least 1).
size_t chat_text_sequence(const std::string& text, size_t at, bool* complete) {
  const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  *complete = false;
  if (lead < 0x80) {
    *complete = true;
    return 1;
  }
  size_t length = 0;
  // The range the first continuation byte must lie in (it excludes
  // overlong forms, surrogates and values past U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;  // a continuation byte alone, C0, C1 or F5..FF
  }
  size_t taken = 1;
  for (; taken < length; ++taken) {
    if (at + taken >= text.size()) return taken;
    const unsigned char next = byte(at + taken);
    const unsigned char lo = taken == 1 ? low : 0x80;
    const unsigned char hi = taken == 1 ? high : 0xBF;
    if (next < lo || next > hi) return taken;
  }
  *complete = true;
  return length;
}

}  // namespace

bool is_valid_utf8_text(const std::string& text) {
  bool complete = false;
  for (size_t at = 0; at < text.size();) {
    at += chat_text_sequence(text, at, &complete);
    if (!complete) return false;
  }
  return true;
}

bool make_valid_utf8(std::string& text) {
  // The usual case, valid text, costs one pass and no copy.
  size_t at = 0;
  bool complete = false;
  while (at < text.size()) {
    const size_t length = chat_text_sequence(text, at, &complete);
    if (!complete) break;
    at += length;
  }
  if (at == text.size()) return false;

  std::string repaired;
  repaired.reserve(text.size() + 8);
  repaired.append(text, 0, at);
  while (at < text.size()) {
    const size_t length = chat_text_sequence(text, at, &complete);
    if (complete)
      repaired.append(text, at, length);
    else
      repaired.append(kReplacementCharacter, 3);
    at += length;
  }
  text.swap(repaired);
  return true;
}

bool make_chat_message_valid_utf8(live::proto::ChatMessage& message) {
  bool changed = false;
  if (message.has_username()) changed |= make_valid_utf8(*message.mutable_username());
  if (message.has_message()) changed |= make_valid_utf8(*message.mutable_message());
  if (message.has_app_id()) changed |= make_valid_utf8(*message.mutable_app_id());
  return changed;
}

bool remove_bidi_controls(std::string& text) {
  // ICU's Bidi_Control property names the characters; the text is valid
  // UTF-8, so each step reads one whole character.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  size_t kept = 0;
  bool removed = false;
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) {
      removed = true;
      continue;
    }
    for (int32_t k = start; k < at; ++k) text[kept++] = text[size_t(k)];
  }
  text.resize(kept);
  return removed;
}
