// UDP datagrams per second on loopback through UDPService and UDPSocket, side
// by side with plain blocking sockets (sendto on the sending threads,
// recvfrom on one receiving thread), in one run.
//
// The service is measured two ways: sending each datagram with `send`, and
// sending them with `sendBatch` in batches of kBatch (as a pacer tick hands
// several datagrams to the socket at once); both receive through the
// service's drain. On a machine shared with other work one run of each says
// little (the rates swing by 2x from run to run), so the three are run in
// turns, round after round, each round in a rotated order, and the table
// shows the median of the rounds' rates and the median of each round's own
// ratio to plain sockets (its three runs follow each other, so they see
// nearly the same load), with the lowest and highest ratio. Beside the
// rates it prints the receiving thread's CPU time per datagram (the
// service's thread, which does nothing else, and the plain reader thread),
// which such a machine disturbs less than the rates.
//
// The senders keep at most `kWindow` datagrams in flight (sent and not yet
// received), so that the figures measure the receive path and not the
// kernel's dropping of an overfull socket buffer. A round that loses
// datagrams anyway (the window does not open again within a second) is
// counted as lost and left out of the medians.
//
//   udp_bench [--rounds N] [--datagrams N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/UDPService.h"

namespace {

constexpr int kWindow = 32;
constexpr int kBatch = 16;

using Clock = std::chrono::steady_clock;

// CPU seconds the calling thread has used.
double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Rate {
  double datagramsPerSecond = 0;
  double receiverCpuMicros = 0;  // per datagram
  bool lost = false;             // the round lost datagrams; not counted
};

// Reserves room for `n` more datagrams in flight (`reserved` counts the
// datagrams the senders are sending or have sent), waiting until the window
// has it; false when the window stays shut for a second (datagrams were
// lost). Several senders never overshoot the window together.
bool ReserveWindow(std::atomic<uint64_t>& reserved, const std::atomic<uint64_t>& received,
                   uint64_t n) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    uint64_t r = reserved.load();
    if (int64_t(r + n) - int64_t(received.load(std::memory_order_acquire)) <= kWindow) {
      if (reserved.compare_exchange_weak(r, r + n)) return true;
      continue;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

class CountingReceiver : public basis::net::UDPReceiver {
 public:
  void onReceive(const boost::asio::ip::udp::endpoint&, const uint8_t*, size_t) override {
    if (count.load(std::memory_order_relaxed) == 0) cpuAtFirst = ThreadCpuSeconds();
    const uint64_t n = count.fetch_add(1, std::memory_order_release) + 1;
    // The service thread's CPU time, read now and then (it runs nothing but
    // this socket's drain).
    if (n % 1024 == 0 || n == expected) {
      cpuSeconds.store(ThreadCpuSeconds() - cpuAtFirst);
      cpuCount.store(n);
    }
  }
  std::atomic<uint64_t> count{0};
  uint64_t expected = 0;
  double cpuAtFirst = 0;  // service thread only
  std::atomic<double> cpuSeconds{0};
  std::atomic<uint64_t> cpuCount{0};
};

// One round through the service; `batch` > 1 sends with sendBatch.
Rate ServiceRate(size_t size, int senders, int batch, int datagrams) {
  auto service = std::make_shared<basis::net::UDPService>();
  auto receiver = std::make_shared<CountingReceiver>();
  const int perSender = datagrams / senders;
  const uint64_t total = uint64_t(perSender) * uint64_t(senders);
  receiver->expected = total;
  auto in = service->createSocket(false, 0, receiver, "127.0.0.1");
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"),
                                          in->localEndpoint().port());
  std::vector<std::shared_ptr<basis::net::UDPSocket>> outs;
  for (int t = 0; t < senders; ++t) outs.push_back(service->createSocket(false, 0, {}, "127.0.0.1"));
  std::vector<uint8_t> payload(size, 0x5a);
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> lost{false};
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, out = outs[size_t(t)]] {
      std::vector<basis::net::OutgoingDatagram> batchOf(
          size_t(batch), basis::net::OutgoingDatagram{to, payload.data(), payload.size()});
      for (int i = 0; i < perSender && !lost;) {
        const int n = std::min(batch, perSender - i);
        if (!ReserveWindow(sent, receiver->count, uint64_t(n))) {
          lost = true;
          break;
        }
        const size_t went = batch == 1
                                ? (out->send(to, payload.data(), payload.size()) ? 1 : 0)
                                : out->sendBatch(batchOf.data(), size_t(n));
        sent -= uint64_t(n) - went;  // room for what did not go
        i += int(went);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!lost && receiver->count.load() < total && Clock::now() < deadline)
    std::this_thread::yield();
  const double seconds = Seconds(Clock::now() - began);
  service->stop();
  Rate rate;
  rate.lost = lost || receiver->count.load() < total;
  rate.datagramsPerSecond = double(receiver->count.load()) / seconds;
  if (receiver->cpuCount.load() > 0)
    rate.receiverCpuMicros = receiver->cpuSeconds.load() * 1e6 / double(receiver->cpuCount.load());
  return rate;
}

int PlainSocket(sockaddr_in* bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (bound) *bound = address;
  return fd;
}

// One round with plain blocking sockets: `senders` threads with sendto, one
// reader thread with recvfrom.
Rate PlainRate(size_t size, int senders, int datagrams) {
  sockaddr_in address{};
  const int in = PlainSocket(&address);
  std::vector<int> outs;
  for (int t = 0; t < senders; ++t) outs.push_back(PlainSocket(nullptr));
  timeval timeout{1, 0};
  ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const int perSender = datagrams / senders;
  const uint64_t total = uint64_t(perSender) * uint64_t(senders);
  std::atomic<uint64_t> received{0}, sent{0};
  std::atomic<bool> lost{false};
  double readerCpu = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);
    sockaddr_in from{};
    double cpuAtFirst = 0;
    for (;;) {
      socklen_t fromLength = sizeof from;
      ssize_t n = ::recvfrom(in, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) break;
      if (received.load(std::memory_order_relaxed) == 0) cpuAtFirst = ThreadCpuSeconds();
      if (received.fetch_add(1, std::memory_order_release) + 1 == total) break;
    }
    readerCpu = ThreadCpuSeconds() - cpuAtFirst;
  });
  std::vector<uint8_t> payload(size, 0x5a);
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, out = outs[size_t(t)]] {
      for (int i = 0; i < perSender && !lost;) {
        if (!ReserveWindow(sent, received, 1)) {
          lost = true;
          break;
        }
        if (::sendto(out, payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&address), sizeof address) > 0)
          ++i;
        else
          sent--;
      }
    });
  }
  for (auto& t : threads) t.join();
  reader.join();
  const double seconds = Seconds(Clock::now() - began);
  ::close(in);
  for (int fd : outs) ::close(fd);
  Rate rate;
  rate.lost = lost || received.load() < total;
  rate.datagramsPerSecond = double(received.load()) / seconds;
  if (received.load() > 0) rate.receiverCpuMicros = readerCpu * 1e6 / double(received.load());
  return rate;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
  std::vector<double> rates, cpu;
  int lost = 0;
  Rate last;  // of this round
  void add(const Rate& r) {
    last = r;
    if (r.lost) {
      ++lost;
      return;
    }
    rates.push_back(r.datagramsPerSecond);
    cpu.push_back(r.receiverCpuMicros);
  }
};

// Rate of `a` over `b` in one round, kept when neither lost datagrams.
void AddRatio(std::vector<double>& ratios, const Rate& a, const Rate& b) {
  if (!a.lost && !b.lost && b.datagramsPerSecond > 0)
    ratios.push_back(a.datagramsPerSecond / b.datagramsPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15, datagrams = 50'000;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    const int v = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (a == "--rounds" && v > 0)
      rounds = v;
    else if (a == "--datagrams" && v > 0)
      datagrams = v;
    else {
      std::fprintf(stderr, "usage: udp_bench [--rounds N] [--datagrams N]\n");
      return 2;
    }
  }
  std::printf(
      "UDP loopback, %d datagrams per round, at most %d in flight, %d rounds of plain sockets, "
      "service send and service sendBatch in turns; medians of the rounds\n",
      datagrams, kWindow, rounds);
  std::printf("%-6s %-8s %11s %11s %11s %9s %10s %9s %8s %8s %8s %8s\n", "bytes", "senders",
              "plain dg/s", "send dg/s", "batch dg/s", "send/pln", "(lo-hi)", "batch/pln",
              "rx plain", "rx send", "rx batch", "lost");
  for (size_t size : {64, 1400}) {
    for (int senders : {1, 4}) {
      Series plain, single, batched;
      const std::function<void()> runs[3] = {
          [&] { plain.add(PlainRate(size, senders, datagrams)); },
          [&] { single.add(ServiceRate(size, senders, 1, datagrams)); },
          [&] { batched.add(ServiceRate(size, senders, kBatch, datagrams)); }};
      // Each round's own ratios: the three runs of a round follow each
      // other, so the load of the machine around them is nearly the same.
      std::vector<double> sendRatios, batchRatios;
      for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 3; ++k) runs[(round + k) % 3]();
        AddRatio(sendRatios, single.last, plain.last);
        AddRatio(batchRatios, batched.last, plain.last);
      }
      char lost[32], spread[32];
      std::snprintf(lost, sizeof lost, "%d/%d/%d", plain.lost, single.lost, batched.lost);
      std::snprintf(spread, sizeof spread, "%.2f-%.2f",
                    sendRatios.empty() ? 0 : *std::min_element(sendRatios.begin(), sendRatios.end()),
                    sendRatios.empty() ? 0 : *std::max_element(sendRatios.begin(), sendRatios.end()));
      std::printf("%-6zu %-8d %11.0f %11.0f %11.0f %9.2f %10s %9.2f %8.2f %8.2f %8.2f %8s\n", size,
                  senders, Median(plain.rates), Median(single.rates), Median(batched.rates),
                  Median(sendRatios), spread, Median(batchRatios), Median(plain.cpu),
                  Median(single.cpu), Median(batched.cpu), lost);
      std::fflush(stdout);
    }
  }
  std::printf(
      "plain: blocking sendto/recvfrom; send: UDPSocket::send; batch: sendBatch with %d "
      "datagrams per call; dg/s: median of the rounds; x/pln: median of each round's own ratio "
      "(lo-hi: the lowest and highest of send/pln); rx: the receiving thread's CPU "
      "microseconds per datagram (median); lost: rounds of plain/send/batch left out because "
      "datagrams were lost\n",
      kBatch);
  return 0;
}
