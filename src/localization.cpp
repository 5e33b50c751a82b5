#include "varno/localization.hpp"

#include <mutex>

#include "basis/File.h"

namespace {

std::mutex& localization_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by localization_mutex(); the language starts empty, so nothing is
// translated until a language is chosen.
std::string& localization_language() {
  static std::string language;
  return language;
}

std::string& localization_folder() {
  static std::string folder = "localization";
  return folder;
}

// The longest translation a line may carry (the rest of the line after its
// token); a longer one gives the key back.
constexpr size_t max_translation_length = 4095;

}  // namespace

void set_language(const std::string& language) {
  std::lock_guard<std::mutex> lock(localization_mutex());
  localization_language() = language;
}

std::string current_language() {
  std::lock_guard<std::mutex> lock(localization_mutex());
  return localization_language();
}

void set_localization_folder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(localization_mutex());
  localization_folder() = folder;
}

uint64_t fnv1a_64(std::string_view key) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : key) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string translation_key_hash(std::string_view key) {
  static const char digits[] = "0123456789abcdef";
  const uint64_t hash = fnv1a_64(key);
  std::string text(16, '0');
  for (int i = 0; i < 16; ++i) text[i] = digits[(hash >> (60 - 4 * i)) & 0xf];
  return text;
}

std::string translate_from(std::istream& file, const std::string& key) {
  const std::string hash = translation_key_hash(key);
  std::streambuf* in = file.rdbuf();
  if (in == nullptr) return key;
  constexpr int eof = std::char_traits<char>::eof();
  auto is_blank = [](int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  for (;;) {
    // The next whitespace-separated token; only its first 17 characters are
    // kept, enough to tell a 16-digit hash from anything longer.
    int c = in->sgetc();
    while (c != eof && is_blank(c)) c = in->snextc();
    if (c == eof) return key;
    std::string token;
    while (c != eof && !is_blank(c)) {
      if (token.size() <= hash.size()) token.push_back(static_cast<char>(c));
      c = in->snextc();
    }
    if (token == hash) {
      // The rest of the line after the token, its separator included,
      // bounded: an overlong rest gives the key back without being held.
      std::string rest;
      for (c = in->sbumpc(); c != eof && c != '\n'; c = in->sbumpc()) {
        if (rest.size() == max_translation_length) return key;
        rest.push_back(static_cast<char>(c));
      }
      if (c == eof && rest.empty()) return key;
      // A file written with CRLF line ends reads the same as one with LF.
      if (!rest.empty() && rest.back() == '\r') rest.pop_back();
      return rest;
    }
    while (c != eof && c != '\n') c = in->snextc();
    if (c == eof) return key;
    in->sbumpc();
  }
}

std::string translate(const std::string& key) {
  std::string language;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(localization_mutex());
    language = localization_language();
    folder = localization_folder();
  }
  // A language is a file name, never a path.
  if (language.empty() || language.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return key;
  }
  basis::InputFile file(folder + "/" + language + ".lang");
  if (!file) return key;
  return translate_from(file, key);
}
