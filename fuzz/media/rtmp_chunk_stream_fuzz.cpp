// A whole connection over a socket pair: the input follows a valid plain
// handshake and goes through librtmp's chunk reader, the connection's guards
// in front of it and handlePacket, until the input ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/rtmp/IngestConnection.h"

namespace {

class FuzzConnection : public media::rtmp::IngestConnection {
 public:
  explicit FuzzConnection(int socket) : IngestConnection(socket) {}

 protected:
  bool publish(const std::string& key) override { return key == "key"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;  // all of it must fit the socket buffer at once
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  std::vector<uint8_t> stream(1 + 2 * 1536, 0);
  stream[0] = 3;
  stream.insert(stream.end(), data, data + size);
  if (::send(fds[1], stream.data(), stream.size(), MSG_NOSIGNAL) != ssize_t(stream.size())) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::shutdown(fds[1], SHUT_WR);
  {
    FuzzConnection connection(fds[0]);
    connection.run();  // ends at the end of the input
  }
  ::close(fds[1]);
  return 0;
}
