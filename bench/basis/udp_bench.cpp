// UDP datagrams per second on loopback through UDPService and UDPSocket, side
// by side with plain blocking sendto/recvfrom on two threads.
//
// The sender keeps at most `kWindow` datagrams in flight (sent and not yet
// received), so the figures measure the receive path and not the kernel's
// dropping of an overfull socket buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "basis/net/UDPService.h"

namespace {

constexpr int kWindow = 256;
constexpr int kDatagrams = 400'000;

class CountingReceiver : public basis::net::UDPReceiver {
 public:
  void onReceive(const boost::asio::ip::udp::endpoint&, const uint8_t*, size_t length) override {
    bytes.fetch_add(length, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Datagrams per second through the service.
double ServiceRate(size_t size, int senders) {
  auto service = std::make_shared<basis::net::UDPService>();
  auto receiver = std::make_shared<CountingReceiver>();
  auto in = service->createSocket(false, 0, receiver, "127.0.0.1");
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"),
                                          in->localEndpoint().port());
  std::vector<uint8_t> payload(size, 0x5a);
  const int perSender = kDatagrams / senders;
  std::atomic<uint64_t> sent{0};
  auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&] {
      auto out = service->createSocket(false, 0, {}, "127.0.0.1");
      for (int i = 0; i < perSender;) {
        if (sent.load() - receiver->count.load(std::memory_order_acquire) >= kWindow) {
          std::this_thread::yield();
          continue;
        }
        if (out->send(to, payload.data(), payload.size())) {
          sent++;
          ++i;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const uint64_t total = static_cast<uint64_t>(perSender) * senders;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (receiver->count.load() < total && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const double seconds = Seconds(std::chrono::steady_clock::now() - began);
  service->stop();
  return receiver->count.load() / seconds;
}

// Datagrams per second with plain blocking sockets, one sender and one receiver thread.
double RawRate(size_t size) {
  int in = ::socket(AF_INET, SOCK_DGRAM, 0);
  int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(in, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(in, reinterpret_cast<sockaddr*>(&address), &length);
  timeval timeout{1, 0};
  ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);
    sockaddr_in from{};
    for (;;) {
      socklen_t fromLength = sizeof from;
      ssize_t n = ::recvfrom(in, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) break;
      received.fetch_add(1, std::memory_order_release);
      if (received.load() == static_cast<uint64_t>(kDatagrams)) break;
    }
  });
  std::vector<uint8_t> payload(size, 0x5a);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    while (static_cast<uint64_t>(i) - received.load(std::memory_order_acquire) >= kWindow) {
      std::this_thread::yield();
    }
    ::sendto(out, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
  }
  reader.join();
  const double seconds = Seconds(std::chrono::steady_clock::now() - began);
  ::close(in);
  ::close(out);
  return received.load() / seconds;
}

}  // namespace

int main() {
  std::printf("UDP loopback, %d datagrams per run, at most %d in flight\n", kDatagrams, kWindow);
  std::printf("%-8s %-9s %16s %16s %8s\n", "bytes", "senders", "UDPService dg/s", "raw dg/s",
              "ratio");
  for (size_t size : {64, 1400}) {
    const double raw = RawRate(size);
    for (int senders : {1, 4}) {
      const double service = ServiceRate(size, senders);
      std::printf("%-8zu %-9d %16.0f %16.0f %8.2f\n", size, senders, service, raw, service / raw);
    }
  }
  return 0;
}
