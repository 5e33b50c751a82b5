// "varno.cfg" is a file anyone with access to the folder can write: any bytes
// must be read without a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "basis/log/Log.h"
#include "varno/app_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basis::log::gLevel = 4;
  static const std::string path = "/tmp/varno-config-fuzz-" + std::to_string(getpid()) + ".cfg";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  app_settings settings;
  app_settings::read_config_file(settings, path);
  return 0;
}
