// The update manifest parser and the version rules on arbitrary bytes: no
// crash, bounded work, and a version list only from digits and separators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update_manifest.hpp"
#include "update_version.hpp"

namespace {

void update_manifest_fuzz_check_version(const std::string& text) {
  const auto numbers = parse_version_numbers(text);
  if (numbers.empty()) return;
  size_t separators = 0;
  for (char c : text) {
    if (c == '\0') break;
    if (c == '.' || c == ',') {
      ++separators;
    } else if (c < '0' || c > '9') {
      std::abort();
    }
  }
  if (numbers.size() != separators + 1) std::abort();
  if (numbers.size() == 4 && pack_version(numbers) != 0 &&
      version_to_string(pack_version(numbers)) !=
          std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
              std::to_string(numbers[2]) + "." + std::to_string(numbers[3]))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  update_manifest manifest;
  std::string error;
  if (parse_update_manifest(text, manifest, error)) {
    update_manifest_fuzz_check_version(manifest.new_version);
    const bool newer = is_newer_version(current_product_version, manifest.new_version);
    if (newer && is_newer_version(manifest.new_version, current_product_version)) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  update_manifest_fuzz_check_version(std::string(text));
  return 0;
}
