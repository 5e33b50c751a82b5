// Swarm benchmark: a source and N viewers in the simulated network (virtual
// time, one process), a 2.5 Mbit/s stream of 1000-byte messages, 30 +- 10 ms
// per link, for 60 virtual seconds, with 0 % and 2 % random loss. Prints per
// run the delivery ratio, source-to-viewer latency percentiles, start-up
// time to the first delivered message, P2P offload, the source's upload in
// copies of the stream (over the run, and over its first and last windows:
// does it creep up as the swarm turns over?), the share of peer searches a
// member answered, duplicate ratio and CPU time per viewer per simulated
// second.
//
//   swarm_bench [--seconds S] [--viewers N,N...] [--loss P,P...] [--seed X] [--verify 0|1]
//               [--keep-order 0|1] [--memory 0|1] [--threads T] [--source-listed N|all]
//               [--extra-peers N] [--churn S]
// (--verify 0: the viewers skip the chunk signature checks; --memory 1: every
// 10 virtual s, the process's resident memory and the viewers' own estimates;
// --threads: threads that run the simulation, by default one per core; the
// figures are the same with any number; --source-listed: the tracker lists the
// source to that many viewers per club, "all" to every viewer; --extra-peers:
// members the tracker lists besides the source; --churn: from 10 s on, every S
// seconds one viewer leaves, half of them abruptly, and a new one joins at an
// address of its own; 0, the default, keeps the viewers)
#include <time.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <thread>
#include <memory>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "basis/log/Log.h"
#include "p2p/SwarmHealth.h"
#include "swarm_sim/SimSwarm.h"
#include "tracker/TrackerCore.h"

namespace {

// Resident memory of the process in MB.
double ResidentMb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return read == 2 ? double(resident) * 4096.0 / 1e6 : 0;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string Ms(int64_t us) {
  if (us < 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", double(us) / 1000.0);
  return text;
}

std::string Percent(double value, bool valid) {
  if (!valid) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", value * 100.0);
  return text;
}

template <typename T>
std::vector<T> ParseList(const std::string& text) {
  std::vector<T> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(T(std::atof(item.c_str())));
  return out;
}

// The simulated network alone: `nodes` nodes each sending 1100-byte
// datagrams to random other nodes at `perNodeBitrate` for `seconds`, 30 +- 10
// ms and 2 % loss per link, to a receiver that only counts. Returns the real
// seconds it took and sets `datagrams` to the number delivered.
double NetworkAlone(size_t nodes, double perNodeBitrate, double seconds, uint64_t& datagrams) {
  struct Counter : basis::net::UDPReceiver {
    void onReceive(const varno::sim::Endpoint&, const uint8_t*, size_t) override { ++count; }
    uint64_t count = 0;
  };
  auto queue = std::make_shared<varno::sim::EventQueue>();
  varno::sim::Network network(queue, 1);
  varno::sim::LinkConfig link;
  link.delayUs = 30'000;
  link.jitterUs = 10'000;
  link.loss = 0.02;
  network.setDefaultLink(link);
  auto counter = std::make_shared<Counter>();
  std::vector<std::shared_ptr<basis::net::UDPSender>> senders;
  for (size_t i = 0; i < nodes; ++i) {
    network.setReceiver(network.addNode(varno::sim::SimEndpoint(i)), counter);
    senders.push_back(network.sender(int(i)));
  }
  const int64_t interval = int64_t(1100 * 8 / perNodeBitrate * 1e6);
  std::mt19937 random(1);
  std::vector<uint8_t> bytes(1100, 0x5A);
  std::function<void(size_t)> tick = [&](size_t i) {
    size_t to = (i + 1 + random() % (nodes - 1)) % nodes;
    senders[i]->send(varno::sim::SimEndpoint(to), bytes.data(), bytes.size());
    queue->after(interval, [&tick, i] { tick(i); });
  };
  for (size_t i = 0; i < nodes; ++i) queue->at(int64_t(i * 97 % 1000), [&tick, i] { tick(i); });
  const auto start = std::chrono::steady_clock::now();
  queue->runUntil(int64_t(seconds * 1e6));
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  datagrams = counter->count;
  queue->clear();
  return real;
}

// The source's upload over a window of a run, in copies of the stream,
// read by control calls (while no peer runs).
struct CopiesWindow {
  uint64_t sent[2] = {0, 0};
  uint64_t stream[2] = {0, 0};
  void measure(varno::sim::SimSwarm& swarm, int64_t from, int64_t to) {
    swarm.queue().at(from, [this, &swarm] { read(swarm, 0); });
    swarm.queue().at(to, [this, &swarm] { read(swarm, 1); });
  }
  void read(varno::sim::SimSwarm& swarm, int i) {
    sent[i] = swarm.network().stats(swarm.sourceNode()).bytesSent;
    stream[i] = swarm.source().streamCopyBytes();
  }
  std::string text() const {
    if (stream[1] <= stream[0]) return "n/a";
    char out[32];
    std::snprintf(out, sizeof out, "%.2f",
                  double(sent[1] - sent[0]) / double(stream[1] - stream[0]));
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::vector<size_t> viewerCounts{50, 200};
  std::vector<double> losses{0.0, 0.02};
  uint64_t seed = 1;
  bool verify = true;
  bool keepOrder = false;
  bool memory = false;
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  size_t sourceListed = varno::tracker::TrackerConfig{}.sourceListedPerClub;
  size_t extraPeers = varno::tracker::TrackerConfig{}.extraPeers;
  double churn = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--seconds")
      seconds = std::atof(v.c_str());
    else if (a == "--viewers")
      viewerCounts = ParseList<size_t>(v);
    else if (a == "--loss")
      losses = ParseList<double>(v);
    else if (a == "--seed")
      seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--verify")
      verify = v != "0";
    else if (a == "--keep-order")
      keepOrder = v != "0";
    else if (a == "--memory")
      memory = v != "0";
    else if (a == "--threads")
      threads = size_t(std::max(1, std::atoi(v.c_str())));
    else if (a == "--source-listed")
      sourceListed = v == "all" ? SIZE_MAX : size_t(std::atoi(v.c_str()));
    else if (a == "--extra-peers")
      extraPeers = size_t(std::atoi(v.c_str()));
    else if (a == "--churn")
      churn = std::atof(v.c_str());
    else {
      std::fprintf(
          stderr,
          "usage: swarm_bench [--seconds S] [--viewers N,N] [--loss P,P] [--seed X] [--verify 0|1] "
          "[--keep-order 0|1] [--memory 0|1] [--threads T] [--source-listed N|all] "
          "[--extra-peers N] [--churn S]\n");
      return 2;
    }
  }
  // The engines' warnings would flood the output; figures only.
  basis::log::gLevel.exchange(basis::log::kError);

  char churnText[128] = "no churn";
  if (churn > 0)
    std::snprintf(churnText, sizeof churnText,
                  "churn: from 10 s on, one viewer leaves (half of them abruptly) and one joins "
                  "every %g s",
                  churn);
  std::printf(
      "swarm simulation: 2.5 Mbit/s of 1000-byte messages, 30 +- 10 ms per link, %.0f virtual s,\n"
      "viewers start 1 s in, 20 ms apart; latency and start-up in ms (virtual time); signature "
      "checks %s;\n"
      "%zu simulation thread(s); the source listed to %s viewer(s) per club, %zu other members\n"
      "%s\n"
      "targets: delivery >= 99.9%%, p95 <= 800 ms, start-up <= 1500 ms, offload >= 90%%\n\n",
      seconds, verify ? "on" : "off", threads,
      sourceListed == SIZE_MAX ? "every" : std::to_string(sourceListed).c_str(), extraPeers,
      churnText);
  // The windows of the source's upload: from 20 s (every first viewer
  // started and settled), and the last one of the run.
  const int64_t runUs = int64_t(seconds * 1e6);
  const int64_t windowUs =
      std::min<int64_t>(60'000'000, std::max<int64_t>(0, runUs - 20'000'000) / 3);
  std::printf("%7s %5s %9s %7s %7s %7s %9s %9s %9s %8s %6s %6s %6s %9s %9s %8s %6s %12s %8s\n",
              "viewers", "loss", "delivery", "p50", "p95", "p99", "start50", "start95", "startmax",
              "offload", "copies", "early", "late", "answered", "dup", "started", "left",
              "cpu/viewer", "real s");
  for (size_t n : viewerCounts) {
    for (double loss : losses) {
      p2p::ResetSwarmHealthForTesting();
      varno::sim::SwarmConfig config;
      config.viewers = n;
      config.seed = seed;
      config.bitrate = 2'500'000;
      config.messageBytes = 1000;
      config.link.delayUs = 30'000;
      config.link.jitterUs = 10'000;
      config.link.loss = loss;
      config.verifySignatures = verify;
      config.link.keepOrder = keepOrder;
      config.threads = threads;
      config.tracker.sourceListedPerClub = sourceListed;
      config.tracker.extraPeers = extraPeers;
      if (churn > 0) {
        config.churn.periodUs = int64_t(churn * 1e6);
        config.churn.startUs = 10'000'000;
      }
      const auto wallStart = std::chrono::steady_clock::now();
      const double cpuStart = CpuSeconds();
      varno::sim::SwarmSummary s;
      CopiesWindow early, late;
      {
        varno::sim::SimSwarm swarm(config);
        if (windowUs > 0) {
          early.measure(swarm, 20'000'000, 20'000'000 + windowUs);
          late.measure(swarm, runUs - windowUs, runUs);
        }
        swarm.start();
        if (memory) {
          for (int64_t t = 10'000'000; t < int64_t(seconds * 1e6); t += 10'000'000) {
            swarm.runUntil(t);
            uint64_t total = 0, verifiers = 0;
            for (size_t i = 0; i < swarm.viewerCount(); ++i) {
              total += swarm.viewer(i).estimatedMemoryUsage();
              verifiers += swarm.viewer(i).verifierMemoryUsage();
            }
            std::fprintf(stderr,
                         "  t=%3.0f s: resident %.0f MB; per viewer (estimate) %.0f kB, of it "
                         "verifier %.0f kB\n",
                         double(t) / 1e6, ResidentMb(), double(total) / double(n) / 1e3,
                         double(verifiers) / double(n) / 1e3);
          }
        }
        swarm.runUntil(int64_t(seconds * 1e6));
        s = swarm.summarize();
      }
      const double cpu = CpuSeconds() - cpuStart;
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
      char started[32];
      std::snprintf(started, sizeof started, "%zu/%zu", s.started, s.viewers + s.departed);
      char copies[32] = "n/a";
      if (s.sourceStreamBytes > 0)
        std::snprintf(copies, sizeof copies, "%.2f",
                      double(s.sourceBytesSent) / double(s.sourceStreamBytes));
      char cpuText[32];
      std::snprintf(cpuText, sizeof cpuText, "%.2e", cpu / (double(n) * seconds));
      std::printf(
          "%7zu %4.0f%% %9s %7s %7s %7s %9s %9s %9s %8s %6s %6s %6s %9s %9s %8s %6zu %12s %8.1f\n",
          n, loss * 100, Percent(s.deliveryRatio, s.expected > 0).c_str(), Ms(s.latencyP50).c_str(),
          Ms(s.latencyP95).c_str(), Ms(s.latencyP99).c_str(), Ms(s.startupP50).c_str(),
          Ms(s.startupP95).c_str(), Ms(s.startupMax).c_str(),
          Percent(s.offload, s.viewerBytesReceived > 0 && s.delivered > 0).c_str(), copies,
          early.text().c_str(), late.text().c_str(),
          Percent(double(s.searchesAnswered) / double(s.searches ? s.searches : 1), s.searches > 0)
              .c_str(),
          Percent(s.duplicateRatio, s.payloadsReceived > 0).c_str(), started, s.departed, cpuText,
          wall);

      std::fflush(stdout);
      std::fprintf(stderr,
                   "  %zu viewers, %.0f%% loss: %llu of %llu messages delivered (%llu skips, %llu "
                   "gaps, %llu out of order, %llu duplicates); %llu of %llu searches answered, "
                   "%llu answers withheld, %llu relays unpaid\n",
                   n, loss * 100, (unsigned long long)s.delivered, (unsigned long long)s.expected,
                   (unsigned long long)s.skips, (unsigned long long)s.gaps,
                   (unsigned long long)s.outOfOrder, (unsigned long long)s.duplicates,
                   (unsigned long long)s.searchesAnswered, (unsigned long long)s.searches,
                   (unsigned long long)s.answersWithheld, (unsigned long long)s.relaysUnpaid);
    }
  }
  {
    uint64_t datagrams = 0;
    const double real = NetworkAlone(201, 2'500'000, seconds, datagrams);
    std::printf(
        "\nnetwork alone: 201 nodes each sending 2.5 Mbit/s of 1100-byte datagrams for %.0f "
        "virtual s: "
        "%llu datagrams delivered in %.2f real s (%.2f us per datagram)\n",
        seconds, (unsigned long long)datagrams, real,
        real * 1e6 / double(datagrams ? datagrams : 1));
  }
  std::printf(
      "\ncpu/viewer: CPU seconds per viewer per simulated second (whole process, tracker and "
      "source "
      "included); dup: Payload datagrams of a chunk the viewer already had / all it received;\n"
      "copies: the source's bytes sent / one copy of the stream as its Payloads carry it, over the "
      "run, over %.0f s from 20 s (early) and over the last %.0f s (late); answered: peer searches "
      "(of every peer) that a member answered with a Pong; left: viewers that left (started "
      "counts them too)\n",
      double(windowUs) / 1e6, double(windowUs) / 1e6);
  return 0;
}
