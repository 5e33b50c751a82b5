// varno-swarmnode: one swarm peer for tests, demos and benchmarks.
//
//   varno-swarmnode source --tracker ADDR:PORT --seed HEX64 [--kbps N]
//                   [--message-bytes N] [--seconds S] [--chat-port P] [--wallet TEXT]
//   varno-swarmnode viewer --tracker ADDR:PORT --key HEX64 [--seconds S] [--all-clubs]
//   common: [--ports FIRST-LAST] (the peer socket takes the first free port;
//           default: one the system picks)
//           [--forward] (map the peer port on the local UPnP gateway; needs --ports)
//           [--nat64] (IPv6 socket behind the network's NAT64 prefix)
//           [--local GROUP:PORT] (the local-network announcement group)
//           [--verbose] (engine log lines on standard error, DEBUG and up)
//           [--tick MS] (the UDP service's tick, default 25, 0 for none; see below)
//
// The source prints {"public_key":...,"swarm_id":...} first, then, once
// joined, sends one stream message every message-bytes x 8 / kbps ms. Message
// k is k (8 bytes, big-endian), the monotonic clock in nanoseconds (8 bytes,
// big-endian), then bytes i = (k + i) mod 256 (i = the byte's index in the
// message) up to message-bytes in all.
//
// The viewer prints one JSON line per event (joined, chat_server, wallet,
// viewers) and per delivered message, {"seq":k,"len":L,"latency_us":U,"ok":b}
// (ok: the padding matches), and a summary line at exit. The viewer looks
// for events every 250 ms and writes each at once, as it does the first
// delivery; later delivery lines are written in blocks at those looks, so
// that the viewer pays neither a system call per message nor a wake-up every
// few milliseconds. The looks run on the UDP service's thread, on its tick,
// so that they share its wake-ups; the main thread sleeps until the end.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basis/Text.h"
#include "basis/Time.h"
#include "basis/log/StderrLogger.h"
#include "basis/log/Log.h"
#include "basis/net/UDPService.h"
#include "p2p/Peer.h"
#include "p2p/PeerWrapper.h"
#include "p2p/PortForwarder.h"
#include "p2p/ServiceScheduler.h"
#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Keys.h"

namespace {

using Endpoint = boost::asio::ip::udp::endpoint;

std::atomic<bool> gQuit{false};
std::mutex gOutput;
bool gOutputClosed = false;  // guarded by gOutput

// A self-pipe that wakes the main thread of a viewer: the signal handler
// and the looks that end the run write a byte to it.
int gWakeFds[2] = {-1, -1};

void WakeMain() {
  if (gWakeFds[1] < 0) return;
  const char byte = 0;
  // Non-blocking: a full pipe already wakes the reader.
  const ssize_t written = ::write(gWakeFds[1], &byte, 1);
  (void)written;
}

void OnSignal(int) {
  gQuit = true;
  WakeMain();
}

// Prints one line, and counts it in `count` when given; false (nothing
// printed) once the output is closed. Written at once unless `buffered`;
// buffered lines go out with the next flush or unbuffered line.
bool PrintLine(const std::string& line, std::atomic<uint64_t>* count = nullptr,
               bool buffered = false) {
  std::lock_guard<std::mutex> lock(gOutput);
  if (gOutputClosed) return false;
  std::cout << line << '\n';
  if (!buffered) std::cout.flush();
  if (count) ++*count;
  return true;
}

void FlushOutput() {
  std::lock_guard<std::mutex> lock(gOutput);
  std::cout.flush();
}

// The summary is the last line: the engine's threads, which may still be
// delivering, print nothing after the output is closed.
void CloseOutput() {
  std::lock_guard<std::mutex> lock(gOutput);
  gOutputClosed = true;
  std::cout.flush();
}

void PrintSummary(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutput);
  std::cout << line << std::endl;
}

bool ParseHex32(const std::string& text, std::array<uint8_t, 32>& out) {
  auto bytes = basis::HexDecode(text);
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

bool ParseEndpoint(const std::string& text, Endpoint& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  unsigned long port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) return false;
  out = Endpoint(address, uint16_t(port));
  return true;
}

std::string EndpointText(const Endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

void PutBig64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (56 - 8 * i));
}

uint64_t GetBig64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

class ViewerDelegate : public p2p::PeerDelegate {
 public:
  // Counts only the messages it prints, so that the summary's count matches
  // the lines before it.
  void messageReceived(const uint8_t* data, size_t length) override {
    if (length < 16) {
      PrintLine("{\"seq\":-1,\"len\":" + std::to_string(length) + ",\"latency_us\":0,\"ok\":false}",
                &delivered);
      return;
    }
    uint64_t seq = GetBig64(data);
    int64_t sentNs = int64_t(GetBig64(data + 8));
    int64_t latencyUs = (basis::PerformanceCounterNanos() - sentNs) / 1000;
    bool ok = true;
    for (size_t i = 16; i < length && ok; ++i) ok = data[i] == uint8_t((seq + i) & 0xFF);
    std::ostringstream line;
    line << "{\"seq\":" << seq << ",\"len\":" << length << ",\"latency_us\":" << latencyUs
         << ",\"ok\":" << (ok ? "true" : "false") << "}";
    PrintLine(line.str(), &delivered, delivered.load() > 0);
  }
  void dataSkipped() override { ++skipped; }
  void sessionStarted() override { PrintLine("{\"event\":\"session_started\"}"); }
  void chatServerReceived(const Endpoint& endpoint) override {
    PrintLine("{\"event\":\"chat_server\",\"endpoint\":\"" + EndpointText(endpoint) + "\"}");
  }
  void swarmAborted() override {
    PrintLine("{\"event\":\"swarm_aborted\"}");
    gQuit = true;
    WakeMain();
  }
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> skipped{0};
};

// The UDP service's tick: the peer's timers and the drains of a busy socket
// share one wake-up per tick instead of a wake-up per timer and per
// arriving burst.
constexpr double kDefaultTickMs = 25;

struct Options {
  std::string mode;
  Endpoint tracker;
  std::string seed, key, wallet;
  double kbps = 2500, seconds = 0;
  size_t messageBytes = 1000;
  uint16_t chatPort = 31600;
  uint16_t firstPort = 0, lastPort = 0;
  Endpoint local;
  bool allClubs = false, verbose = false, forward = false, nat64 = false, hasLocal = false;
  double tickMs = kDefaultTickMs;
};

int Usage() {
  std::cerr << "usage: varno-swarmnode source --tracker ADDR:PORT --seed HEX64 [--kbps N]"
               " [--message-bytes N] [--seconds S] [--chat-port P] [--wallet TEXT]\n"
               "       varno-swarmnode viewer --tracker ADDR:PORT --key HEX64 [--seconds S]"
               " [--all-clubs]\n"
               "       common: [--ports FIRST-LAST] [--forward] [--nat64] [--local GROUP:PORT]"
               " [--verbose] [--tick MS]\n";
  return 2;
}

bool Deadline(const Options& o, std::chrono::steady_clock::time_point start) {
  return gQuit || (o.seconds > 0 && std::chrono::steady_clock::now() - start >=
                                        std::chrono::milliseconds(int64_t(o.seconds * 1000)));
}

int RunSource(const Options& o, const std::shared_ptr<p2p::Peer>& peer) {
  std::array<uint8_t, 32> seed{};
  if (!ParseHex32(o.seed, seed)) return Usage();
  p2p::crypto::SecretKey key(seed.data());
  p2p::crypto::BatchVerifier ids(key.publicKeyData());
  PrintLine("{\"public_key\":\"" + basis::HexEncode(key.publicKeyData(), 32) +
            "\",\"swarm_id\":\"" + basis::HexEncode(ids.swarmId().data(), 32) + "\"}");
  peer->setBitrate(int(o.kbps * 1000));
  if (!o.wallet.empty()) peer->setWalletAddress(o.wallet);
  auto start = std::chrono::steady_clock::now();
  peer->initAsSource(key, Endpoint(boost::asio::ip::address_v4::any(), o.chatPort));
  while (!peer->isJoined() && !Deadline(o, start))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (peer->isJoined())
    PrintLine("{\"event\":\"joined\",\"peer_id\":\"" + EndpointText(peer->publicEndpoint()) +
              "\"}");

  const auto interval =
      std::chrono::nanoseconds(int64_t(double(o.messageBytes) * 8.0 / o.kbps * 1e6));
  std::vector<uint8_t> message(std::max<size_t>(o.messageBytes, 16));
  uint64_t k = 0;
  auto next = std::chrono::steady_clock::now();
  const auto streamStart = next;
  while (!Deadline(o, start) && !peer->hasLeft()) {
    std::this_thread::sleep_until(next);
    PutBig64(message.data(), k);
    PutBig64(message.data() + 8, uint64_t(basis::PerformanceCounterNanos()));
    for (size_t i = 16; i < message.size(); ++i) message[i] = uint8_t((k + i) & 0xFF);
    peer->send(message.data(), message.size());
    ++k;
    next += interval;
  }
  const double streamSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - streamStart).count();
  CloseOutput();
  std::ostringstream summary;
  summary << "{\"summary\":true,\"role\":\"source\",\"sent\":" << k
          << ",\"stream_seconds\":" << streamSeconds
          << ",\"copy_bytes\":" << peer->streamCopyBytes()
          << ",\"viewers\":" << peer->liveViewersCount()
          << ",\"connected_peers\":" << peer->connectedPeerCount() << "}";
  PrintSummary(summary.str());
  return 0;
}

// A viewer's looks for events, every 250 ms on the service thread.
class ViewerLooks : public std::enable_shared_from_this<ViewerLooks> {
 public:
  ViewerLooks(std::shared_ptr<p2p::Peer> peer, std::shared_ptr<p2p::Scheduler> scheduler)
      : peer_(std::move(peer)), scheduler_(std::move(scheduler)) {}

  void look() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (!joined_ && peer_->isJoined()) {
      joined_ = true;
      PrintLine("{\"event\":\"joined\",\"club\":" + std::to_string(peer_->clubOf()) +
                ",\"peer_id\":\"" + EndpointText(peer_->publicEndpoint()) + "\"}");
    }
    if (peer_->liveViewersCount() != viewers_) {
      viewers_ = peer_->liveViewersCount();
      PrintLine("{\"event\":\"viewers\",\"count\":" + std::to_string(viewers_) + "}");
    }
    if (peer_->walletAddress() != wallet_) {
      wallet_ = peer_->walletAddress();
      PrintLine("{\"event\":\"wallet\",\"address\":\"" + wallet_ + "\"}");
    }
    if (peer_->isDead()) {
      dead_ = true;
      WakeMain();
      return;
    }
    FlushOutput();
    auto self = shared_from_this();
    scheduler_->schedule([self] { self->look(); }, std::chrono::milliseconds(250));
  }

  bool dead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_;
  }

  // No look prints after this returns. Whether the peer was seen joined.
  bool stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    return joined_;
  }

 private:
  const std::shared_ptr<p2p::Peer> peer_;
  const std::shared_ptr<p2p::Scheduler> scheduler_;
  std::mutex mutex_;
  bool stopped_ = false, dead_ = false, joined_ = false;
  uint32_t viewers_ = 0;
  std::string wallet_;
};

int RunViewer(const Options& o, basis::net::UDPService* service,
              const std::shared_ptr<p2p::Peer>& peer,
              const std::shared_ptr<ViewerDelegate>& delegate,
              const std::function<void()>& started) {
  std::array<uint8_t, 32> key{};
  if (!ParseHex32(o.key, key)) return Usage();
  if (::pipe2(gWakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "varno-swarmnode: cannot make a pipe\n";
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  peer->initAsViewer(key.data(), o.allClubs);
  started();
  auto looks = std::make_shared<ViewerLooks>(peer, std::make_shared<p2p::ServiceScheduler>(service));
  looks->look();
  while (!gQuit && !looks->dead()) {
    int timeout = -1;
    if (o.seconds > 0) {
      const auto left = start + std::chrono::milliseconds(int64_t(o.seconds * 1000)) -
                        std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration(0)) break;
      timeout = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd wake{gWakeFds[0], POLLIN, 0};
    if (::poll(&wake, 1, timeout) > 0) {
      char bytes[64];
      while (::read(gWakeFds[0], bytes, sizeof bytes) > 0) {
      }
    }
  }
  const bool joined = looks->stop();
  CloseOutput();
  std::ostringstream summary;
  summary << "{\"summary\":true,\"role\":\"viewer\",\"joined\":" << (joined ? "true" : "false")
          << ",\"club\":" << peer->clubOf() << ",\"viewers\":" << peer->liveViewersCount()
          << ",\"chat_server\":\"" << EndpointText(peer->chatServerEndpoint()) << "\""
          << ",\"wallet\":\"" << peer->walletAddress() << "\""
          << ",\"delivered\":" << delegate->delivered << ",\"skipped\":" << peer->skipCount()
          << ",\"sessions\":" << peer->sessionStartCount()
          << ",\"downloaded_bytes\":" << peer->downloadedBytes()
          << ",\"payloads\":" << peer->payloadCount()
          << ",\"duplicates\":" << peer->duplicatePayloadCount()
          << ",\"connected_peers\":" << peer->connectedPeerCount()
          << ",\"swarm_status\":" << peer->swarmStatus() << "}";
  PrintSummary(summary.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  Options o;
  o.mode = argv[1];
  if (o.mode != "source" && o.mode != "viewer") return Usage();
  bool haveTracker = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--tracker")
      haveTracker = ParseEndpoint(value(), o.tracker);
    else if (a == "--seed")
      o.seed = value();
    else if (a == "--key")
      o.key = value();
    else if (a == "--kbps")
      o.kbps = std::atof(value().c_str());
    else if (a == "--message-bytes")
      o.messageBytes = size_t(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (a == "--chat-port")
      o.chatPort = uint16_t(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--wallet")
      o.wallet = value();
    else if (a == "--ports") {
      std::string range = value();
      unsigned long first = 0, last = 0;
      if (std::sscanf(range.c_str(), "%lu-%lu", &first, &last) != 2 || first == 0 || last > 65535 ||
          first > last)
        return Usage();
      o.firstPort = uint16_t(first);
      o.lastPort = uint16_t(last);
    } else if (a == "--forward")
      o.forward = true;
    else if (a == "--nat64")
      o.nat64 = true;
    else if (a == "--local") {
      if (!ParseEndpoint(value(), o.local)) return Usage();
      o.hasLocal = true;
    } else if (a == "--all-clubs")
      o.allClubs = true;
    else if (a == "--verbose")
      o.verbose = true;
    else if (a == "--tick") {
      o.tickMs = std::atof(value().c_str());
      if (o.tickMs < 0 || o.tickMs > 1000) return Usage();
    }
    else
      return Usage();
  }
  if (!haveTracker || o.kbps <= 0 || (o.forward && o.firstPort == 0)) return Usage();
  if (o.verbose) {
    basis::log::SetLogger(std::make_shared<basis::log::StderrLogger>());
    basis::log::gLevel.exchange(basis::log::kDebug);
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  auto service = std::make_shared<basis::net::UDPService>(
      std::chrono::microseconds(int64_t(o.tickMs * 1000)));
  std::unique_ptr<PortForwarder> forwarder;
  if (o.forward) forwarder = std::make_unique<PortForwarder>("UDP", 600'000);
  auto delegate = std::make_shared<ViewerDelegate>();
  auto wrapper = std::make_unique<PeerWrapper>(service.get(), delegate, o.tracker, o.firstPort,
                                               o.lastPort, o.nat64);
  if (!wrapper->peer) {
    std::cerr << "varno-swarmnode: cannot open the peer socket\n";
    return 1;
  }
  if (forwarder) wrapper->forwardPort(forwarder.get());
  // A source announces itself on the local network from the start; a viewer
  // listens there once it has started.
  if (o.hasLocal && o.mode == "source") wrapper->addSocket(o.local);
  std::shared_ptr<p2p::Peer> peer = wrapper->peer;
  int rc;
  if (o.mode == "source") {
    rc = RunSource(o, peer);
  } else {
    rc = RunViewer(o, service.get(), peer, delegate, [&] {
      if (o.hasLocal) wrapper->addSocket(o.local);
    });
  }
  peer.reset();
  wrapper.reset();  // stops the peer and asks for the mapping's removal
  if (forwarder) forwarder->stop();
  service->stop();
  return rc;
}
