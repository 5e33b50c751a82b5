// Watch links come from the command line and from other programs' links:
// any bytes must give an accepted or a rejected link, nothing else. The
// channel's names an accepted link carries reach the page as percent-encoded
// ASCII of at most 600 characters, every '%' starting an escape, whose bytes
// are UTF-8 (cut only between whole characters).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "basis/log/Log.h"
#include "cli.hpp"
#include "varno/app_settings.hpp"
#include "varno/chat_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basis::log::gLevel = 4;
  const std::string text(reinterpret_cast<const char*>(data), size);
  app_settings settings;
  if (app_settings::parse_watch_link(settings, text)) {
    if (settings.stream_context.stream_key.size() != 64) __builtin_trap();
    for (const auto& [name, value] : settings.stream_context.values) {
      if (name != "dn" && name != "un") continue;
      const std::string& encoded = value.data();
      if (encoded.empty() || encoded.size() > 600) __builtin_trap();
      std::string bytes;
      for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
          if (i + 2 >= encoded.size() ||
              !std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(encoded[i + 2])))
            __builtin_trap();
          bytes += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' &&
                   c != '_' && c != '~') {
          __builtin_trap();
        } else {
          bytes += c;
        }
      }
      if (!is_valid_utf8_text(bytes)) __builtin_trap();
    }
  }
  is_valid_tracker_address(text);
  return 0;
}
