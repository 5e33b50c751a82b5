// Watch links come from the command line and from other programs' links:
// any bytes must give an accepted or a rejected link, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "basis/log/Log.h"
#include "cli.hpp"
#include "varno/app_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basis::log::gLevel = 4;
  const std::string text(reinterpret_cast<const char*>(data), size);
  app_settings settings;
  if (app_settings::parse_watch_link(settings, text)) {
    if (settings.stream_context.stream_key.size() != 64) __builtin_trap();
  }
  is_valid_tracker_address(text);
  return 0;
}
