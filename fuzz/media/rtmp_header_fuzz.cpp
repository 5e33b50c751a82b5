// The text header before the RTMP handshake: the line scanner over peeked
// bytes and the PROXY line parser, as the connection applies them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/rtmp/ConnectionHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string headers;
  size_t lines = 0;
  while (size > 0) {
    const size_t take = media::rtmp::connectionHeaderTake(data, size);
    if (take == 0) break;
    if (take > size || headers.size() + take > media::rtmp::kMaxConnectionHeaderBytes ||
        lines >= media::rtmp::kMaxConnectionHeaderLines)
      return 0;
    headers.append(reinterpret_cast<const char*>(data), take);
    if (data[take - 1] == '\n') ++lines;
    data += take;
    size -= take;
  }
  std::vector<std::string> addresses{"127.0.0.1"};
  media::rtmp::parseConnectionHeaders(headers, addresses);
  if (addresses.empty() || addresses.back() != "127.0.0.1") __builtin_trap();
  return 0;
}
