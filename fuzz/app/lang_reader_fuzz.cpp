// The ".lang" reader on arbitrary file contents: the first line of the input
// is the key looked up, the rest is the file. The answer is the key or a
// bounded rest of a line.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "varno/localization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string key = input.substr(0, newline);
  std::istringstream file(newline == std::string::npos ? std::string() : input.substr(newline + 1));
  const std::string answer = translate_from(file, key);
  if (answer != key && answer.size() > 4095) std::abort();
  if (answer.find('\n') != std::string::npos && answer != key) std::abort();
  return 0;
}
