#pragma once
// Translation of the few texts the program shows itself (notifications, the
// tray menu). A language file "<folder>/<language>.lang" holds lines of a key
// hash (16 lowercase hex digits of the 64-bit FNV-1a hash of the English
// text) and the translation after it. The file is read anew on every lookup.
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

// Sets the process-wide language ("" = no translation). Thread-safe.
void set_language(const std::string& language);
std::string current_language();

// The folder holding the ".lang" files; "localization" (relative to the
// current folder) by default. Thread-safe.
void set_localization_folder(const std::string& folder);

// The translation of `key` in the current language, or `key` itself when no
// language is set, the file cannot be opened or holds no usable line for it.
std::string translate(const std::string& key);

// 64-bit FNV-1a of the bytes of `key`.
uint64_t fnv1a_64(std::string_view key);
// The hash as 16 lowercase hexadecimal digits, most significant first.
std::string translation_key_hash(std::string_view key);

// The lookup itself over an open language text: the rest of the line after
// the first matching token (its separating blank included), or `key` when no
// line matches or the matching line's rest is longer than 4095 characters.
std::string translate_from(std::istream& file, const std::string& key);
