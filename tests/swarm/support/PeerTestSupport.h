#pragma once
// Fakes for tests of p2p::Peer: a sender that records every datagram, a
// delegate that records every call, and a harness that runs one Peer on a
// manual clock against a scripted tracker.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "basis/net/UDPSender.h"
#include "p2p/ManualScheduler.h"
#include "p2p/Messages.h"
#include "p2p/Peer.h"
#include "p2p/PeerDelegate.h"

namespace p2p::peer_test {

struct SentDatagram {
  Endpoint to;
  std::vector<uint8_t> bytes;
  int64_t time = 0;  // the manual clock when sent
  uint8_t type() const { return bytes.empty() ? 0xFF : bytes[0]; }
};

class RecordingSender : public basis::net::UDPSender {
 public:
  explicit RecordingSender(std::shared_ptr<Clock> clock = nullptr) : clock_(std::move(clock)) {}
  bool send(const Endpoint& to, const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(
        {to, std::vector<uint8_t>(data, data + length), clock_ ? clock_->now().count() : 0});
    return true;
  }
  std::vector<SentDatagram> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<SentDatagram> ofType(uint8_t type) const {
    std::vector<SentDatagram> out;
    for (auto& d : sent())
      if (d.type() == type) out.push_back(d);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<SentDatagram> sent_;
};

class RecordingDelegate : public PeerDelegate {
 public:
  void swarmAborted() override { add("swarmAborted"); }
  void sessionStarted() override { add("sessionStarted"); }
  void dataSkipped() override { add("dataSkipped"); }
  void messageReceived(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("messageReceived");
    messages_.emplace_back(reinterpret_cast<const char*>(data), length);
  }
  void chatServerReceived(const Endpoint& endpoint) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("chatServerReceived");
    chatServers_.push_back(endpoint);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    auto c = calls();
    return size_t(std::count(c.begin(), c.end(), call));
  }
  std::vector<Endpoint> chatServers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chatServers_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Every call in the order it came, each message as its own text.
  std::vector<std::string> trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    size_t message = 0;
    for (const auto& call : calls_)
      out.push_back(call == "messageReceived" ? messages_[message++] : call);
    return out;
  }

 private:
  void add(const char* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> messages_;
  std::vector<Endpoint> chatServers_;
};

// A random source with a fixed seed, standing in for std::random_device.
inline Peer::RandomSource SeededRandom(uint32_t seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine] { return uint32_t((*engine)()); };
}

// Decodes a recorded datagram as `Message` (IPv4 form unless `to` is IPv6).
template <typename Message>
Message DecodeAs(const SentDatagram& d) {
  Message m;
  if (!Decode(d.bytes.data(), d.bytes.size(), FamilyOf(d.to), m))
    throw std::runtime_error("datagram does not decode");
  return m;
}

}  // namespace p2p::peer_test
