#pragma once
// A hand-driven RTMP client over a plain TCP socket, for tests that must see
// the server's reply bytes: the plain handshake, messages cut into 128-byte
// chunks, and reads with a deadline. AMF0 helpers build command bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace varno::test {

using Bytes = std::vector<uint8_t>;

namespace amf {
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes str(const std::string& s) {
  Bytes b{0x02, uint8_t(s.size() >> 8), uint8_t(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
inline Bytes num(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes b{0x00};
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(bits >> (8 * i)));
  return b;
}
inline Bytes null() { return Bytes{0x05}; }
inline Bytes named(const std::string& name, const Bytes& value) {
  Bytes b{uint8_t(name.size() >> 8), uint8_t(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
inline Bytes object(std::initializer_list<Bytes> properties) {
  Bytes b{0x03};
  for (const Bytes& p : properties) b.insert(b.end(), p.begin(), p.end());
  b.insert(b.end(), {0, 0, 9});
  return b;
}
}  // namespace amf

// The chunks of one message with a type-0 header on `chunkStream` (< 64),
// continuation chunks of type 3 every `chunkSize` bytes.
inline Bytes chunkMessage(int chunkStream, uint8_t type, uint32_t streamId, uint32_t timestamp,
                          const Bytes& body, size_t chunkSize = 128) {
  Bytes out{uint8_t(chunkStream),       uint8_t(timestamp >> 16),
            uint8_t(timestamp >> 8),    uint8_t(timestamp),
            uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
            uint8_t(body.size()),       type,
            uint8_t(streamId),          uint8_t(streamId >> 8),
            uint8_t(streamId >> 16),    uint8_t(streamId >> 24)};
  for (size_t i = 0; i < body.size(); i += chunkSize) {
    if (i > 0) out.push_back(uint8_t(0xC0 | chunkStream));
    out.insert(out.end(), body.begin() + long(i),
               body.begin() + long(std::min(body.size(), i + chunkSize)));
  }
  return out;
}

class RawRtmpClient {
 public:
  // Connects to 127.0.0.1:`port`, from the loopback address `from` when given
  // (any of 127.0.0.0/8, to look like another client machine).
  explicit RawRtmpClient(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawRtmpClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  bool send(const std::string& text) { return send(Bytes(text.begin(), text.end())); }

  // Exactly `size` bytes, or fewer when the deadline passes or the peer closes.
  // The default deadline is generous: on a loaded machine the server's thread
  // may take seconds to answer.
  Bytes read(size_t size, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      uint8_t buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof(buffer), size - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }
  // True when the server closed the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      uint8_t buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got <= 0) return true;
    }
  }

  // C0+C1, read S0+S1+S2, send C2 (S1 echoed). True when S0 was version 3 and
  // S2 echoed C1.
  bool handshake() {
    Bytes c0c1(1537);
    c0c1[0] = 3;
    for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = uint8_t(i * 13);
    if (!send(c0c1)) return false;
    const Bytes reply = read(3073);
    if (reply.size() != 3073 || reply[0] != 3) return false;
    if (!std::equal(reply.begin() + 1537, reply.end(), c0c1.begin() + 1)) return false;
    return send(Bytes(reply.begin() + 1, reply.begin() + 1537));
  }

  bool command(uint32_t streamId, const Bytes& body) {
    return send(chunkMessage(3, 20, streamId, 0, body));
  }

  bool connectApp(const std::string& app, double transactionId = 1) {
    return command(0, amf::cat({amf::str("connect"), amf::num(transactionId),
                                amf::object({amf::named("app", amf::str(app)),
                                             amf::named("flashVer", amf::str("RawTest/1.0")),
                                             amf::named("objectEncoding", amf::num(0))})}));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace varno::test
