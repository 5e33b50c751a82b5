#include "media/rtmp/ConnectionHeaders.h"

#include "IngestLog.h"

namespace media::rtmp {

size_t connectionHeaderTake(const uint8_t* data, size_t size) {
  if (size == 0 || int8_t(data[0]) < 0x20) return 0;
  for (size_t i = 0; i < size; ++i)
    if (data[i] == '\n') return i + 1;
  return size;
}

void parseConnectionHeaders(const std::string& text, std::vector<std::string>& clientAddresses) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;

    const size_t last = line.find_last_not_of(" \t\r\n\v\f");
    line.erase(last == std::string::npos ? 0 : last + 1);

    std::vector<std::string> tokens;
    size_t from = 0;
    for (;;) {
      const size_t space = line.find(' ', from);
      tokens.push_back(line.substr(from, space - from));
      if (space == std::string::npos) break;
      from = space + 1;
    }
    if (tokens.size() < 3) {
      INGEST_LOG(basis::log::kWarning, "invalid proxy header: {}", line);
      continue;
    }
    if (tokens[0] == "PROXY") clientAddresses.insert(clientAddresses.begin(), tokens[2]);
  }
}

}  // namespace media::rtmp
