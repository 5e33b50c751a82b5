// Complete RTMP messages as librtmp hands them to the connection, built from
// the input: records of type (1 byte), timestamp (4), message stream id (1),
// body length (2, big-endian) and body. The connection runs on one end of a
// socket pair whose other end swallows the replies.
#include <fcntl.h>
#include <librtmp/rtmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/rtmp/IngestConnection.h"

namespace {

class Sink : public media::EncodedAudioReceiverInterface,
             public media::EncodedVideoReceiverInterface {
 public:
  void receiveEncodedAudioParameters(uint32_t, uint32_t, uint32_t) override {}
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t) override {
    touch(data, size);
  }
  void receiveEncodedVideoParameters(uint8_t, const uint8_t* sps, size_t spsSize,
                                     const uint8_t* pps, size_t ppsSize) override {
    touch(sps, spsSize);
    touch(pps, ppsSize);
  }
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t, int64_t) override {
    touch(data, size);
  }

 private:
  void touch(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) sum_ += data[i];
  }
  unsigned sum_ = 0;
};

class FuzzConnection : public media::rtmp::IngestConnection {
 public:
  explicit FuzzConnection(int socket) : IngestConnection(socket) {}
  using IngestConnection::handlePacket;
  using IngestConnection::openSession;

 protected:
  bool publish(const std::string& key) override { return key == "key"; }
  media::EncodedAudioReceiverInterface* audioReceiver() override { return &sink_; }
  media::EncodedVideoReceiverInterface* videoReceiver() override { return &sink_; }

 private:
  Sink sink_;
};

void drain(int fd) {
  char buffer[65536];
  while (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // Replies must never block the fuzzer: a full buffer fails the send.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  {
    FuzzConnection connection(fds[0]);
    if (!connection.openSession()) return 0;
    while (size >= 8) {
      RTMPPacket packet;
      std::memset(&packet, 0, sizeof(packet));
      packet.m_packetType = data[0];
      packet.m_nTimeStamp = (uint32_t(data[1]) << 24) | (uint32_t(data[2]) << 16) |
                            (uint32_t(data[3]) << 8) | data[4];
      packet.m_nInfoField2 = data[5];
      size_t length = (size_t(data[6]) << 8) | data[7];
      data += 8;
      size -= 8;
      if (length > size) length = size;
      // An exact-size heap copy, so reads past the body are caught.
      std::vector<char> body(data, data + length);
      data += length;
      size -= length;
      packet.m_nBodySize = uint32_t(length);
      packet.m_nBytesRead = packet.m_nBodySize;
      packet.m_body = body.empty() ? nullptr : body.data();
      const bool goOn = connection.handlePacket(packet);
      drain(fds[1]);
      if (!goOn) break;
    }
  }
  ::close(fds[1]);
  return 0;
}
