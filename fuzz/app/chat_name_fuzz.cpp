// Makes the comparison keys of arbitrary bytes as a chat name and checks
// their promises: none or two keys, each UTF-8 without blanks at its ends or
// side by side, within a fixed multiple of the name's size; invisible
// characters around the name change nothing, and neither does ASCII case;
// the digests the chat server keeps have one fixed size. The name as shown
// is clean and no longer than the name, and a mark reads as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "varno/chat_names.hpp"
#include "varno/chat_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> keys = chat_name_keys(name);
  if (keys.size() != 0 && keys.size() != 2) std::abort();
  for (const auto& key : keys) {
    if (key.size() < 2 || !is_valid_utf8_text(key)) std::abort();
    const std::string text = key.substr(1);
    if (text.front() == ' ' || text.back() == ' ') std::abort();
    if (text.find("  ") != std::string::npos) std::abort();
    if (text.size() > 64 * name.size() + 64) std::abort();
  }
  for (const auto& digest : chat_name_key_digests(keys))
    if (digest.size() != 1 + kChatNameDigestBytes) std::abort();
  // A zero-width space and a soft hyphen around the name are not seen.
  if (chat_name_keys("\u200B" + name + "\u00AD") != keys) std::abort();
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (!chat_names_alike(upper, name)) std::abort();
  // A line without a visible name is known by its app id's start.
  const std::vector<std::string> shown = chat_shown_name_keys(name, name);
  if (!keys.empty() && shown != keys) std::abort();
  if (keys.empty() && shown != chat_name_keys(chat_app_id_shown(name))) std::abort();
  // The name as shown holds no blank at its ends or side by side, is shown
  // as it is, and pads nothing: at most its own size.
  const std::string plain = is_valid_utf8_text(name) ? name : std::string("x");
  const std::string as_shown = chat_name_shown(plain);
  if (!is_valid_utf8_text(as_shown) || as_shown.size() > plain.size()) std::abort();
  if (!as_shown.empty() && (as_shown.front() == ' ' || as_shown.back() == ' ')) std::abort();
  if (as_shown.find("  ") != std::string::npos || chat_name_shown(as_shown) != as_shown)
    std::abort();
  if (chat_name_keys(as_shown).empty() != keys.empty()) std::abort();
  // A mark read from a key is hex digits; one written after the name reads
  // back as written.
  for (const auto& key : keys)
    if (chat_name_key_mark(key).find_first_not_of("0123456789abcdef") != std::string::npos)
      std::abort();
  for (const auto& key : chat_name_keys(plain + " (0a1b2c)"))
    if (chat_name_key_mark(key) != "0a1b2c") std::abort();
  return 0;
}
