#include "varno/chat_names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <sodium.h>

#include <cstdint>

#include "basis/log/Log.h"

namespace {

// The page shows this many UTF-16 code units of an app id for a nameless line.
constexpr int32_t kShownAppIdUnits = 8;

// The braille pattern blank reads as a space but is neither White_Space nor
// default-ignorable.
constexpr UChar32 kBrailleBlank = 0x2800;

struct chat_names_data {
  const icu::Normalizer2* nfkc = nullptr;
  const icu::Normalizer2* nfkc_casefold = nullptr;
  USpoofChecker* spoof = nullptr;

  chat_names_data() {
    UErrorCode error = U_ZERO_ERROR;
    nfkc = icu::Normalizer2::getNFKCInstance(error);
    if (U_FAILURE(error)) nfkc = nullptr;
    error = U_ZERO_ERROR;
    nfkc_casefold = icu::Normalizer2::getNFKCCasefoldInstance(error);
    if (U_FAILURE(error)) nfkc_casefold = nullptr;
    error = U_ZERO_ERROR;
    spoof = uspoof_open(&error);
    if (U_FAILURE(error)) {
      if (spoof) uspoof_close(spoof);
      spoof = nullptr;
    }
    if (!nfkc || !nfkc_casefold || !spoof)
      BASIS_LOG(basis::log::kError,
                "Unicode data for comparing chat names is missing; names are compared by their "
                "bytes");
  }
  ~chat_names_data() {
    if (spoof) uspoof_close(spoof);
  }
  chat_names_data(const chat_names_data&) = delete;
  chat_names_data& operator=(const chat_names_data&) = delete;

  bool usable() const { return nfkc && nfkc_casefold && spoof; }
};

// Made once; its members are used read-only (thread-safe in ICU).
const chat_names_data& chat_names() {
  static const chat_names_data data;
  return data;
}

bool chat_names_hidden(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_FORMAT_CHAR || (type == U_CONTROL_CHAR && !u_isUWhiteSpace(c)) ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool chat_names_blank(UChar32 c) {
  return u_isUWhiteSpace(c) || u_charType(c) == U_SPACE_SEPARATOR || c == kBrailleBlank;
}

// Invisible characters that are part of an emoji sequence a page draws as
// one picture, after the last code point kept (`last`, -1 for none) and
// before `next` (-1 for none): a zero-width joiner between two pictographs,
// one variation selector after an emoji, and the tags of a flag (at most
// kMaxFlagTags, `tags` kept so far). None of them can be repeated, so none
// can pad a name.
constexpr int kMaxFlagTags = 7;  // a subdivision flag: up to six tags and the cancel tag
constexpr UChar32 kZeroWidthJoiner = 0x200D;
constexpr UChar32 kBlackFlag = 0x1F3F4;
constexpr UChar32 kCancelTag = 0xE007F;

bool chat_names_pictograph(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool chat_names_tag(UChar32 c) { return c >= 0xE0020 && c <= kCancelTag; }

bool chat_names_emoji_part(UChar32 c, UChar32 last, UChar32 next, int tags) {
  if (c == kZeroWidthJoiner)
    return (chat_names_pictograph(last) || u_hasBinaryProperty(last, UCHAR_EMOJI_MODIFIER) ||
            last == 0xFE0F) &&
           chat_names_pictograph(next);
  if (c == 0xFE0E || c == 0xFE0F) return last >= 0 && u_hasBinaryProperty(last, UCHAR_EMOJI);
  if (c == kCancelTag) return chat_names_tag(last) && last != kCancelTag;
  if (chat_names_tag(c))
    return (last == kBlackFlag || (chat_names_tag(last) && last != kCancelTag)) &&
           tags < kMaxFlagTags - 1;
  return false;
}

// Steps 2 and 3 on `text`. With `emoji_parts` (for showing), the invisible
// parts of emoji sequences stay.
icu::UnicodeString chat_names_clean(const icu::UnicodeString& text, bool emoji_parts = false) {
  icu::UnicodeString out;
  bool blank = false;
  UChar32 last = -1;
  int tags = 0;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (chat_names_blank(c)) {
      blank = true;
      continue;
    }
    // A blank between parts them.
    if (chat_names_hidden(c) &&
        (!emoji_parts || blank ||
         !chat_names_emoji_part(c, last, i < text.length() ? text.char32At(i) : -1, tags)))
      continue;
    if (blank && !out.isEmpty()) out.append(UChar(0x20));
    blank = false;
    tags = chat_names_tag(c) ? tags + 1 : 0;
    last = c;
    out.append(c);
  }
  return out;
}

icu::UnicodeString chat_names_skeleton(const chat_names_data& data,
                                       const icu::UnicodeString& text) {
  UErrorCode error = U_ZERO_ERROR;
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(data.spoof, 0, text, skeleton, &error);
  return U_FAILURE(error) ? text : skeleton;
}

icu::UnicodeString chat_names_fold(const chat_names_data& data, const icu::UnicodeString& text) {
  UErrorCode error = U_ZERO_ERROR;
  icu::UnicodeString folded = data.nfkc_casefold->normalize(text, error);
  return U_FAILURE(error) ? text : folded;
}

// ASCII letters in lower case: the comparison when ICU's data is missing.
std::string chat_names_ascii_fold(const std::string& name) {
  std::string folded;
  bool blank = false;
  for (const char c : name) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      blank = true;
      continue;
    }
    if (blank && !folded.empty()) folded += ' ';
    blank = false;
    folded += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return folded;
}

}  // namespace

std::vector<std::string> chat_name_keys(const std::string& name) {
  const chat_names_data& data = chat_names();
  if (!data.usable()) {
    std::string folded = chat_names_ascii_fold(name);
    if (folded.empty()) return {};
    return {"s" + folded, "f" + folded};
  }

  UErrorCode error = U_ZERO_ERROR;
  const icu::UnicodeString normal = data.nfkc->normalize(icu::UnicodeString::fromUTF8(name), error);
  const icu::UnicodeString clean =
      chat_names_clean(U_FAILURE(error) ? icu::UnicodeString::fromUTF8(name) : normal);
  if (clean.isEmpty()) return {};

  // The costly steps on a bounded head; the tail (of names far longer than
  // any shown whole) is only folded.
  const int32_t head_units = clean.moveIndex32(0, int32_t(kMaxSkeletonCodePoints));
  const icu::UnicodeString head = clean.tempSubString(0, head_units);
  const icu::UnicodeString tail = head_units < clean.length()
                                      ? chat_names_fold(data, clean.tempSubString(head_units))
                                      : icu::UnicodeString();
  const auto skeleton = [&data](const icu::UnicodeString& text) {
    return chat_names_skeleton(data, text);
  };
  const auto fold = [&data](const icu::UnicodeString& text) { return chat_names_fold(data, text); };
  const icu::UnicodeString keys[2] = {
      fold(skeleton(fold(skeleton(head)))) + tail,
      fold(skeleton(fold(head))) + tail,
  };
  std::vector<std::string> out;
  const char kinds[2] = {'s', 'f'};
  for (int k = 0; k < 2; ++k) {
    // Folding may leave blanks at the ends or side by side again.
    std::string key(1, kinds[k]);
    chat_names_clean(keys[k]).toUTF8String(key);
    out.push_back(std::move(key));
  }
  return out;
}

bool chat_names_alike(const std::string& a, const std::string& b) {
  const auto keys_a = chat_name_keys(a);
  const auto keys_b = chat_name_keys(b);
  if (keys_a.empty() || keys_b.empty()) return keys_a.empty() && keys_b.empty();
  for (size_t k = 0; k < keys_a.size() && k < keys_b.size(); ++k)
    if (keys_a[k] == keys_b[k]) return true;
  return false;
}

std::string chat_name_shown(const std::string& name) {
  std::string shown;
  chat_names_clean(icu::UnicodeString::fromUTF8(name), true).toUTF8String(shown);
  return shown;
}

std::string chat_name_key_mark(const std::string& key) {
  // The key's last characters, from its end: ")", the digits as their
  // keys write them, "(". Every digit's key is one ASCII character (a zero
  // is "o" and a one "l" where the key went through the skeleton), so the
  // bytes serve.
  if (key.size() < 3 || key.back() != ')') return "";
  std::string digits;
  size_t at = key.size() - 1;
  while (at > 1) {
    const char c = key[--at];
    if (c == '(') break;
    if (c == 'o') digits += '0';
    else if (c == 'l') digits += '1';
    else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits += c;
    else return "";
  }
  if (key[at] != '(' || digits.empty()) return "";
  return std::string(digits.rbegin(), digits.rend());
}

std::string chat_app_id_shown(const std::string& app_id) {
  std::string shown;
  icu::UnicodeString::fromUTF8(app_id).tempSubString(0, kShownAppIdUnits).toUTF8String(shown);
  return shown;
}

std::vector<std::string> chat_shown_name_keys(const std::string& username,
                                              const std::string& app_id) {
  std::vector<std::string> keys = chat_name_keys(username);
  if (keys.empty()) keys = chat_name_keys(chat_app_id_shown(app_id));
  return keys;
}

std::string chat_name_key_digest(const std::string& key) {
  if (key.empty()) return key;
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  std::string digest(1, key.front());
  digest.append(reinterpret_cast<const char*>(hash), kChatNameDigestBytes);
  return digest;
}

std::vector<std::string> chat_name_key_digests(std::vector<std::string> keys) {
  for (auto& key : keys) key = chat_name_key_digest(key);
  return keys;
}
