// The collector's first line as the report submitter reads it. Whatever the
// bytes, parsing ends without fault; a line accepted has a first word that
// begins with "HTTP/", and the status read back from a line rebuilt around an
// accepted status is the same number.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "analytics/liveanalytics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The submitter never hands over more than its 8 KiB read limit.
  if (size > 8192) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto status = deruvir::parse_status_line(line);
  if (!status) return 0;
  size_t first = 0;
  while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
  if (line.substr(first, 5) != "HTTP/") std::abort();
  const std::string rebuilt = "HTTP/1.1 " + std::to_string(*status) + " OK\r\n";
  const auto again = deruvir::parse_status_line(rebuilt);
  if (!again || *again != *status) std::abort();
  return 0;
}
