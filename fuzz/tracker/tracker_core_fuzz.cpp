// The tracker core on arbitrary datagrams: a stream of length-prefixed
// datagrams (1-byte length) from a handful of senders, into one core with its
// message log on (every decoded message written as JSON) and small caps on
// swarms and members (so that refusals are reached).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tracker/TrackerCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varno::tracker::TrackerConfig config;
  config.seed = 1;
  config.maxSwarms = 4;
  config.maxMembers = 8;
  varno::tracker::TrackerCore core(config);
  size_t logged = 0;
  core.setMessageLog([&logged](const std::string& line) { logged += line.size(); });
  core.setWarningLog([&logged](const std::string& line) { logged += line.size(); });
  int64_t now = 0;
  while (size >= 2) {
    uint8_t from = data[0] & 7;
    size_t length = data[1];
    data += 2;
    size -= 2;
    if (length > size) length = size;
    varno::tracker::Endpoint sender(boost::asio::ip::address_v4(0x7F000001),
                                    uint16_t(40000 + from));
    core.onDatagram(sender, data, length, now);
    now += 1'000'000;
    core.expire(now);
    data += length;
    size -= length;
  }
  return 0;
}
