// UDP datagrams per second on loopback through UDPService and UDPSocket, side
// by side with plain blocking sendto/recvfrom on two threads, in one run.
// The service is measured twice: sending each datagram with `send`, and
// sending them with `sendBatch` in batches of kBatch (as a pacer tick hands
// several datagrams to the socket at once); both receive through the
// service's drain. Besides the rates it prints the receiving thread's CPU
// time per datagram (the service's thread, which does nothing else, and the
// plain reader thread), which a machine shared with other work disturbs less
// than the rates.
//
// The sender keeps at most `kWindow` datagrams in flight (sent and not yet
// received), so the figures measure the receive path and not the kernel's
// dropping of an overfull socket buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kBatch = 16;

// CPU seconds the calling thread has used.
double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class CountingReceiver : public basis::net::UDPReceiver {
 public:
  void onReceive(const boost::asio::ip::udp::endpoint&, const uint8_t*, size_t length) override {
    bytes.fetch_add(length, std::memory_order_relaxed);
    const uint64_t n = count.fetch_add(1, std::memory_order_release) + 1;
    // The service thread's CPU time, read now and then (it runs nothing but
    // this socket's drain).
    if (n % 1024 == 0 || n == expected) {
      cpuSeconds.store(ThreadCpuSeconds());
      cpuCount.store(n);
    }
  }
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
  uint64_t expected = 0;
  std::atomic<double> cpuSeconds{0};
  std::atomic<uint64_t> cpuCount{0};
};

struct Rate {
  double datagramsPerSecond = 0;
  double receiverCpuMicros = 0;  // per datagram
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Datagrams per second through the service; `batch` > 1 sends with sendBatch.
Rate ServiceRate(size_t size, int senders, int batch) {
  auto service = std::make_shared<basis::net::UDPService>();
  auto receiver = std::make_shared<CountingReceiver>();
  receiver->expected = uint64_t(kDatagrams / senders) * uint64_t(senders);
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
      std::vector<basis::net::OutgoingDatagram> datagrams(
          size_t(batch), basis::net::OutgoingDatagram{to, payload.data(), payload.size()});
      for (int i = 0; i < perSender;) {
        const int n = std::min(batch, perSender - i);
        if (sent.load() + uint64_t(n) - receiver->count.load(std::memory_order_acquire) > kWindow) {
          std::this_thread::yield();
          continue;
        }
        if (batch == 1) {
          if (out->send(to, payload.data(), payload.size())) {
            sent++;
            ++i;
          }
        } else {
          const size_t went = out->sendBatch(datagrams.data(), size_t(n));
          sent += went;
          i += int(went);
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
  Rate rate;
  rate.datagramsPerSecond = double(receiver->count.load()) / seconds;
  if (receiver->cpuCount.load() > 0)
    rate.receiverCpuMicros = receiver->cpuSeconds.load() * 1e6 / double(receiver->cpuCount.load());
  return rate;
}

// Datagrams per second with plain blocking sockets, one sender and one receiver thread.
Rate RawRate(size_t size) {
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
  double readerCpu = 0;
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
    readerCpu = ThreadCpuSeconds();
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
  Rate rate;
  rate.datagramsPerSecond = double(received.load()) / seconds;
  if (received.load() > 0) rate.receiverCpuMicros = readerCpu * 1e6 / double(received.load());
  return rate;
}

}  // namespace

int main() {
  std::printf("UDP loopback, %d datagrams per run, at most %d in flight\n", kDatagrams, kWindow);
  std::printf("%-6s %-8s %11s %11s %11s %9s %9s %8s %8s %8s\n", "bytes", "senders", "send dg/s",
              "batch dg/s", "raw dg/s", "send/raw", "batch/raw", "rx send", "rx batch", "rx raw");
  for (size_t size : {64, 1400}) {
    const Rate raw = RawRate(size);
    for (int senders : {1, 4}) {
      const Rate single = ServiceRate(size, senders, 1);
      const Rate batched = ServiceRate(size, senders, kBatch);
      std::printf("%-6zu %-8d %11.0f %11.0f %11.0f %9.2f %9.2f %8.2f %8.2f %8.2f\n", size, senders,
                  single.datagramsPerSecond, batched.datagramsPerSecond, raw.datagramsPerSecond,
                  single.datagramsPerSecond / raw.datagramsPerSecond,
                  batched.datagramsPerSecond / raw.datagramsPerSecond, single.receiverCpuMicros,
                  batched.receiverCpuMicros, raw.receiverCpuMicros);
    }
  }
  std::printf(
      "batch: sendBatch with %d datagrams per call; raw: blocking sendto/recvfrom; rx: the "
      "receiving thread's CPU microseconds per datagram\n",
      kBatch);
  return 0;
}
