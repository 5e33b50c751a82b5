#include "tray_texts.hpp"

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t tray_sequence_length(const std::string& s, size_t i) {
  const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string cut_utf8(const std::string& text, size_t max_chars) {
  std::string out;
  out.reserve(text.size() < 4 * max_chars ? text.size() : 4 * max_chars);
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size() && chars < max_chars) {
    const size_t n = tray_sequence_length(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
    ++chars;
  }
  return out;
}

notification_texts make_notification_texts(const std::string& title, const std::string& text) {
  return {cut_utf8(title, notification_title_limit), cut_utf8(text, notification_text_limit),
          cut_utf8(text, tray_tooltip_limit)};
}

std::string tray_exit_text(bool custom_instance_name, pid_t pid) {
  std::string text = "E&xit";
  if (custom_instance_name) text += " (" + std::to_string(static_cast<long long>(pid)) + ")";
  return text;
}

std::string gtk_mnemonic(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size()) {
        out += '_';
      }
      // A lone '&' at the end marks nothing and is dropped.
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}
