#pragma once
// Shared pieces of the chat tests: chat messages of chosen sizes, a receiver
// and a real message transmitter that record what reaches them, a scripted
// UPnP gateway, and plain client sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "live/ChatReceiverInterface.h"
#include "live/messages.pb.h"
#include "live/transmission/MessageTransmitter.h"
#include "p2p/UpnpClient.h"

namespace chat_test {

inline live::proto::ChatMessage Message(const std::string& username, const std::string& text,
                                        const std::string& app_id = "") {
  live::proto::ChatMessage m;
  m.set_username(username);
  m.set_message(text);
  if (!app_id.empty()) m.set_app_id(app_id);
  return m;
}

// A message that serializes to exactly `size` bytes: the username alone
// (one tag byte, its length's varint, the text). Sizes where no text length
// fits (130, 16386) are moved up by one byte.
inline live::proto::ChatMessage MessageOfSize(size_t size) {
  live::proto::ChatMessage m;
  for (size_t prefix = 1; prefix <= 3; ++prefix) {
    const size_t text = size - 1 - prefix;
    const size_t needed = text < 128 ? 1 : text < 16384 ? 2 : 3;
    if (needed == prefix) {
      m.set_username(std::string(text, 'u'));
      return m;
    }
  }
  m.set_username(std::string(size - 3, 'u'));
  return m;
}

inline bool SameMessage(const live::proto::ChatMessage& a, const live::proto::ChatMessage& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

// Keeps every chat message it is given; tests wait for a count.
class RecordingReceiver : public live::ChatReceiverInterface {
 public:
  void receiveChatMessage(const live::proto::ChatMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
  }
  std::vector<live::proto::ChatMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<live::proto::ChatMessage> messages_;
};

// A real message transmitter that is always transmitting and keeps the
// stream messages it frames.
class RecordingTransmitter : public live::transmission::MessageTransmitter {
 public:
  bool isTransmitting() override { return true; }
  // The chat messages among the framed stream messages (type 7), decoded.
  std::vector<live::proto::ChatMessage> chat() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<live::proto::ChatMessage> out;
    for (const auto& framed : framed_) {
      if (framed.empty() || framed[0] != 7) continue;
      live::proto::ChatMessage m;
      EXPECT_TRUE(m.ParseFromArray(framed.data() + 1, int(framed.size() - 1)));
      out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> framed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framed_;
  }

 protected:
  void transmit(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    framed_.push_back(message);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> framed_;
};

// A gateway in memory that keeps the mappings it is asked for.
class ScriptedGateway : public p2p::UpnpClientInterface {
 public:
  bool discover(p2p::UpnpGatewayInfo* gateway) override {
    gateway->controlUrl = "http://192.0.2.1:5000/ctl";
    gateway->serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    gateway->lanAddress = "192.0.2.10";
    return true;
  }
  int getSpecificPortMappingEntry(const p2p::UpnpGatewayInfo&, const std::string& externalPort,
                                  const std::string&, p2p::UpnpMappingEntry* entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mappings_.find(std::stoi(externalPort));
    if (it == mappings_.end()) return 714;
    entry->internalClient = "192.0.2.10";
    entry->internalPort = it->second;
    return 0;
  }
  int addPortMapping(const p2p::UpnpGatewayInfo&, const std::string& externalPort,
                     const std::string& internalPort, const std::string&, const std::string&,
                     const std::string& protocol) override {
    std::lock_guard<std::mutex> lock(mutex_);
    protocol_ = protocol;
    mappings_[std::stoi(externalPort)] = internalPort;
    return 0;
  }
  int deletePortMapping(const p2p::UpnpGatewayInfo&, const std::string& externalPort,
                        const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return mappings_.erase(std::stoi(externalPort)) ? 0 : 714;
  }
  std::map<int, std::string> mappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mappings_;
  }
  std::string protocol() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return protocol_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, std::string> mappings_;  // external port -> internal port
  std::string protocol_;
};

// A blocking TCP client socket connected to 127.0.0.1:`port`, or -1.
inline int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same from the source address 127.0.0.`host` (any of 127/8 is the
// loopback interface's), so a test can stand for viewers at several addresses.
inline int ConnectLoopbackFrom(uint16_t port, uint8_t host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | host);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// True when the peer has closed the connection (a read returns 0 or fails)
// within `limit`; the server never writes, so any readable state means that.
inline bool WaitForPeerClose(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  pollfd poller{fd, POLLIN, 0};
  if (::poll(&poller, 1, int(limit.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The process's resident memory in KiB (VmRSS), 0 when unknown.
inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Threads of this process.
inline long ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      long n = 0;
      status >> n;
      return n;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace chat_test
