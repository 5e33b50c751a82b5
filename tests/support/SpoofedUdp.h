#pragma once
// What a hostile host on a local network can do with UDP, for tests that run
// inside a private network namespace (root): send datagrams with any IPv4
// source address and port on them (a raw socket), and read the datagrams
// other processes exchange on the loopback interface (a packet socket).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varno::test {

// Sends UDP over IPv4 with a source of the caller's choosing.
class SpoofingSender {
 public:
  SpoofingSender() : fd_(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW)) {}
  ~SpoofingSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpoofingSender(const SpoofingSender&) = delete;
  SpoofingSender& operator=(const SpoofingSender&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Addresses in dotted form; ports in host order. The UDP checksum is left
  // out (0), as IPv4 allows; the kernel fills the IP header's checksum.
  bool send(const std::string& source, uint16_t sourcePort, const std::string& destination,
            uint16_t destinationPort, const uint8_t* data, size_t length) {
    if (fd_ < 0 || length > 1472) return false;
    uint8_t packet[1500] = {};
    const size_t total = 28 + length;
    packet[0] = 0x45;
    packet[2] = uint8_t(total >> 8);
    packet[3] = uint8_t(total);
    packet[8] = 64;  // TTL
    packet[9] = IPPROTO_UDP;
    in_addr from{}, to{};
    if (::inet_pton(AF_INET, source.c_str(), &from) != 1 ||
        ::inet_pton(AF_INET, destination.c_str(), &to) != 1)
      return false;
    std::memcpy(packet + 12, &from, 4);
    std::memcpy(packet + 16, &to, 4);
    uint8_t* udp = packet + 20;
    udp[0] = uint8_t(sourcePort >> 8);
    udp[1] = uint8_t(sourcePort);
    udp[2] = uint8_t(destinationPort >> 8);
    udp[3] = uint8_t(destinationPort);
    udp[4] = uint8_t((8 + length) >> 8);
    udp[5] = uint8_t(8 + length);
    if (length > 0) std::memcpy(udp + 8, data, length);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = to;
    return ::sendto(fd_, packet, total, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           ssize_t(total);
  }
  bool send(const std::string& source, uint16_t sourcePort, const std::string& destination,
            uint16_t destinationPort, const std::vector<uint8_t>& bytes) {
    return send(source, sourcePort, destination, destinationPort, bytes.data(), bytes.size());
  }

 private:
  int fd_;
};

// Collects, on a thread of its own, the UDP datagrams over IPv4 on the
// loopback interface whose source and destination ports are both in `ports`.
class LoopbackSniffer {
 public:
  struct Datagram {
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    std::vector<uint8_t> bytes;
  };

  explicit LoopbackSniffer(std::set<uint16_t> ports, size_t limit = 20'000)
      : ports_(std::move(ports)), limit_(limit) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = int(::if_nametoindex("lo"));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackSniffer() { stop(); }
  LoopbackSniffer(const LoopbackSniffer&) = delete;
  LoopbackSniffer& operator=(const LoopbackSniffer&) = delete;

  bool ok() const { return fd_ >= 0; }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::vector<Datagram> captured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_;
  }

 private:
  void run() {
    std::vector<uint8_t> buffer(65536);
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      // Each datagram on the loopback interface shows up twice: once going
      // out, once coming in.
      if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const size_t header = size_t(buffer[0] & 15) * 4;
      if (buffer[9] != IPPROTO_UDP || size_t(n) < header + 8) continue;
      const uint8_t* udp = buffer.data() + header;
      Datagram d;
      d.sourcePort = uint16_t(udp[0] << 8 | udp[1]);
      d.destinationPort = uint16_t(udp[2] << 8 | udp[3]);
      if (!ports_.count(d.sourcePort) || !ports_.count(d.destinationPort)) continue;
      d.bytes.assign(udp + 8, static_cast<const uint8_t*>(buffer.data()) + n);
      std::lock_guard<std::mutex> lock(mutex_);
      if (captured_.size() < limit_) captured_.push_back(std::move(d));
    }
  }

  std::set<uint16_t> ports_;
  size_t limit_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Datagram> captured_;
};

}  // namespace varno::test
