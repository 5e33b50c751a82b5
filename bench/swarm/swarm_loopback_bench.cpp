// Swarm on loopback with real processes: one varno-tracker, one varno-swarmnode
// source (2.5 Mbit/s of 1000-byte messages) and N varno-swarmnode viewers,
// started 50 ms apart, all inside a private network namespace of this
// process (needs root). Prints per N: delivery ratio (messages delivered in
// order and intact / messages the source sent after each viewer's first one),
// latency percentiles (source to viewer, same monotonic clock), start-up
// (viewer start to first delivered message), offload (1 - UDP payload bytes
// the source sent to viewers / UDP payload bytes the viewers received from
// peers, both counted by iptables in the namespace, not by the processes),
// duplicate ratio (Payloads of a chunk the viewer already held / all it
// received, from the viewers' own counters), the source's upload once every
// viewer has started (from 5 s after the last start to the end of the
// stream: Mbit/s, and copies of the stream, counting as one copy either the
// stream's bitrate or the stream as Payload datagrams carry it: chunk
// headers, signatures and hash paths included, as the source counts it),
// viewer CPU seconds per stream second (over each viewer's life, and over the
// steady window alone, from the viewers' /proc/PID/stat) and viewer peak RSS.
//
//   swarm_loopback_bench [--viewers N,N...] [--seconds S] [--kbps K]
//                        [--tracker-bin PATH] [--node-bin PATH] [--label TEXT]
//                        [--source-listed N|all] [--extra-peers N] [--tick MS]
//                        [--loss PERCENT] [--per-viewer 0|1]
// (the programs default to the ones built beside this benchmark; giving other
// builds compares them in one run; --source-listed and --extra-peers are
// handed to the tracker, which otherwise runs with its defaults; --tick to
// every varno-swarmnode, which otherwise runs with its default tick; --loss
// drops that share of every UDP datagram at random, tracker traffic
// included, before it reaches its receiver (iptables in the namespace);
// --per-viewer 1 prints what the source uploaded to each viewer over the
// same window, in stripes: a sixth of the stream's bitrate)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/Socket.h"

namespace {

constexpr int kTrackerPort = 39000;
constexpr int kSourcePort = 39001;
constexpr int kFirstViewerPort = 39100;
constexpr int kViewerStartSpacingMs = 50;
// The source's upload is measured from this long after the last viewer
// started (joins, first searches and early choices are over by then).
constexpr double kSteadyAfterSeconds = 5.0;
constexpr const char* kSeed = "0101010101010101010101010101010101010101010101010101010101010101";

double MonotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  std::string pending;
  double startedAt = 0;
  rusage usage{};
  bool exited = false;
  double exitedAt = 0;
};

Child Spawn(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
  Child c;
  c.startedAt = MonotonicSeconds();
  c.pid = fork();
  if (c.pid == 0) {
    dup2(pipeFds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  c.out = pipeFds[0];
  return c;
}

// A number after "key": in a JSON line (no nesting, our own programs' output).
bool Field(const std::string& line, const char* key, double& value) {
  std::string k = std::string("\"") + key + "\":";
  auto at = line.find(k);
  if (at == std::string::npos) return false;
  value = std::strtod(line.c_str() + at + k.size(), nullptr);
  return true;
}

struct ViewerStats {
  double firstDeliveryAt = -1;
  int64_t firstSeq = -1;
  int64_t lastSeq = -1;
  uint64_t delivered = 0;  // in order and intact
  uint64_t bad = 0;        // out of order or corrupted
  uint64_t payloads = 0, duplicates = 0;
  uint64_t skipped = 0;  // the viewer's summary: gaps its resequencer skipped
  double sent = 0;  // the source's summary: messages sent
  // The source's summary: bytes of one copy of the stream as Payloads carry
  // it, over this many seconds of stream.
  double copyBytes = 0, streamSeconds = 0;
};

// iptables byte and packet counters of every commented rule in `chain`, by comment.
std::map<std::string, std::pair<double, double>> Counters(const std::string& chain) {
  std::map<std::string, std::pair<double, double>> counters;
  std::istringstream in(ShellOutput("iptables -w -nvxL " + chain + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const auto open = line.find("/* "), close = line.find(" */");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream fields(line);
    double packets = 0, bytes = 0;
    fields >> packets >> bytes;
    counters[line.substr(open + 3, close - open - 3)] = {bytes, packets};
  }
  return counters;
}

// The byte and packet counters of the rule commented `name` in `chain`.
void Counter(const std::string& chain, const std::string& name, double& bytes, double& packets) {
  const auto counters = Counters(chain);
  const auto it = counters.find(name);
  bytes = it == counters.end() ? 0 : it->second.first;
  packets = it == counters.end() ? 0 : it->second.second;
}

// CPU seconds (user and system) the process has used so far; 0 when it is gone.
double ProcessCpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // The fields after the command's closing parenthesis: state is field 3,
  // utime and stime are fields 14 and 15.
  const char* at = std::strrchr(text, ')');
  if (!at) return 0;
  std::istringstream fields(at + 1);
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Result {
  double delivery = 0, p50 = -1, p95 = -1, p99 = -1, s50 = -1, s95 = -1, smax = -1;
  double offload = 0, duplicates = -1, cpu = 0, userCpu = 0, rssMb = 0, wakes = 0;
  double steadyCpu = -1;  // viewer CPU s per s over the steady window
  double sourceMbps = -1;  // the source's upload to peers once every viewer started
  double copyMbps = -1;    // one copy of the stream as Payload datagrams carry it
  size_t started = 0;
};

struct Options {
  double seconds = 40, kbps = 2500, loss = 0;
  bool perViewer = false;
  std::string trackerBin, nodeBin;
  std::vector<std::string> trackerOptions, nodeOptions;
};

// UDP payload bytes (the counters include 28 bytes of IPv4 and UDP header).
double PayloadBytes(double bytes, double packets) { return bytes - 28 * packets; }

void Drain(Child& c, ViewerStats* stats, std::vector<double>* latencies, std::string* firstLine) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(c.out, buffer, sizeof buffer);
    if (n <= 0) break;
    c.pending.append(buffer, size_t(n));
  }
  size_t start = 0;
  for (;;) {
    size_t nl = c.pending.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = c.pending.substr(start, nl - start);
    start = nl + 1;
    if (firstLine && firstLine->empty()) *firstLine = line;
    if (!stats) continue;
    double seq, latency, v;
    if (line.compare(0, 7, "{\"seq\":") == 0 && Field(line, "seq", seq) &&
        Field(line, "latency_us", latency)) {
      bool ok = line.find("\"ok\":true") != std::string::npos;
      int64_t s = int64_t(seq);
      if (stats->firstDeliveryAt < 0) {
        stats->firstDeliveryAt = MonotonicSeconds();
        stats->firstSeq = s;
      }
      if (ok && s > stats->lastSeq) {
        ++stats->delivered;
        stats->lastSeq = s;
      } else {
        ++stats->bad;
      }
      latencies->push_back(latency / 1000.0);
    } else if (line.find("\"summary\":true") != std::string::npos) {
      if (Field(line, "payloads", v)) stats->payloads = uint64_t(v);
      if (Field(line, "duplicates", v)) stats->duplicates = uint64_t(v);
      if (Field(line, "skipped", v)) stats->skipped = uint64_t(v);
      if (Field(line, "sent", v)) stats->sent = v;
      if (Field(line, "copy_bytes", v)) stats->copyBytes = v;
      if (Field(line, "stream_seconds", v)) stats->streamSeconds = v;
    }
  }
  c.pending.erase(0, start);
}

void Reap(Child& c, bool block) {
  if (c.exited || c.pid < 0) return;
  int status = 0;
  pid_t r = wait4(c.pid, &status, block ? 0 : WNOHANG, &c.usage);
  if (r == c.pid) {
    c.exited = true;
    c.exitedAt = MonotonicSeconds();
  }
}

Result RunSwarm(size_t viewers, const Options& options) {
  const double seconds = options.seconds, kbps = options.kbps;
  const std::string& trackerBin = options.trackerBin;
  const std::string& nodeBin = options.nodeBin;
  const std::vector<std::string>& trackerOptions = options.trackerOptions;
  const std::vector<std::string>& nodeOptions = options.nodeOptions;
  Result result;
  // Counters: what the source sends to peers, what the viewers receive from
  // peers (the tracker's traffic is left out of both).
  Shell("iptables -w -F OUTPUT; iptables -w -F INPUT; iptables -w -t raw -F PREROUTING");
  Shell("iptables -w -A OUTPUT -p udp --sport " + std::to_string(kSourcePort) + " ! --dport " +
        std::to_string(kTrackerPort) + " -m comment --comment source_sent");
  if (options.perViewer)
    for (size_t i = 0; i < viewers; ++i)
      Shell("iptables -w -A OUTPUT -p udp --sport " + std::to_string(kSourcePort) + " --dport " +
            std::to_string(kFirstViewerPort + int(i)) + " -m comment --comment source_to_" +
            std::to_string(i));
  Shell("iptables -w -A INPUT -p udp --dport " + std::to_string(kFirstViewerPort) + ":" +
        std::to_string(kFirstViewerPort + viewers - 1) + " ! --sport " +
        std::to_string(kTrackerPort) + " -m comment --comment viewers_received");
  // Loss: each datagram is dropped at random on its way in (every datagram
  // in the namespace passes PREROUTING once), before the INPUT counters.
  if (options.loss > 0) {
    char probability[32];
    std::snprintf(probability, sizeof probability, "%.6f", options.loss / 100.0);
    Shell(std::string("iptables -w -t raw -A PREROUTING -p udp -m statistic --mode random "
                      "--probability ") +
          probability + " -j DROP");
  }

  const std::string tracker = "127.0.0.1:" + std::to_string(kTrackerPort);
  std::vector<std::string> trackerArgs{trackerBin, "--bind", tracker};
  trackerArgs.insert(trackerArgs.end(), trackerOptions.begin(), trackerOptions.end());
  Child trackerChild = Spawn(trackerArgs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double rampSeconds = double(viewers) * kViewerStartSpacingMs / 1000.0;
  const double sourceSeconds = seconds + rampSeconds + 1.0;
  std::vector<std::string> sourceArgs{nodeBin,
                                      "source",
                                      "--tracker",
                                      tracker,
                                      "--seed",
                                      kSeed,
                                      "--kbps",
                                      std::to_string(kbps),
                                      "--seconds",
                                      std::to_string(sourceSeconds),
                                      "--ports",
                                      std::to_string(kSourcePort) + "-" +
                                          std::to_string(kSourcePort)};
  sourceArgs.insert(sourceArgs.end(), nodeOptions.begin(), nodeOptions.end());
  Child source = Spawn(sourceArgs);
  std::string firstLine;
  std::string key;
  const double deadline = MonotonicSeconds() + 30;
  while (key.empty() && MonotonicSeconds() < deadline) {
    Drain(source, nullptr, nullptr, &firstLine);
    auto at = firstLine.find("\"public_key\":\"");
    if (at != std::string::npos) key = firstLine.substr(at + 14, 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (key.empty()) {
    std::fprintf(stderr, "the source printed no key\n");
    kill(source.pid, SIGKILL);
    kill(trackerChild.pid, SIGKILL);
    Reap(source, true);
    Reap(trackerChild, true);
    return result;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<Child> children;
  std::vector<ViewerStats> stats(viewers);
  std::vector<double> latencies;
  latencies.reserve(size_t(viewers * seconds * kbps * 1000 / 8000 * 1.1));
  size_t launched = 0;
  double nextLaunch = MonotonicSeconds();
  std::vector<pollfd> fds;
  ViewerStats sourceStats;
  // The source's counters when the steady window opens.
  double steadyAt = -1, steadySent = 0, steadyViewerCpu = 0;
  auto viewerCpu = [&] {
    double total = 0;
    for (const auto& c : children) total += ProcessCpuSeconds(c.pid);
    return total;
  };
  std::vector<double> steadyPerViewer(viewers, 0);
  auto perViewerBytes = [&](std::vector<double>& out) {
    const auto counters = Counters("OUTPUT");
    for (size_t i = 0; i < viewers; ++i) {
      const auto it = counters.find("source_to_" + std::to_string(i));
      if (it != counters.end()) out[i] = PayloadBytes(it->second.first, it->second.second);
    }
  };
  for (;;) {
    const double now = MonotonicSeconds();
    if (steadyAt < 0 && launched == viewers &&
        now >= nextLaunch - kViewerStartSpacingMs / 1000.0 + kSteadyAfterSeconds) {
      double bytes, packets;
      Counter("OUTPUT", "source_sent", bytes, packets);
      steadySent = PayloadBytes(bytes, packets);
      if (options.perViewer) perViewerBytes(steadyPerViewer);
      steadyViewerCpu = viewerCpu();
      steadyAt = MonotonicSeconds();
    }
    if (launched < viewers && now >= nextLaunch) {
      const int port = kFirstViewerPort + int(launched);
      std::vector<std::string> viewerArgs{nodeBin,  "viewer", "--tracker",
                                          tracker,  "--key",  key,
                                          "--ports", std::to_string(port) + "-" + std::to_string(port)};
      viewerArgs.insert(viewerArgs.end(), nodeOptions.begin(), nodeOptions.end());
      children.push_back(Spawn(viewerArgs));
      ++launched;
      nextLaunch += kViewerStartSpacingMs / 1000.0;
    }
    Drain(source, &sourceStats, &latencies, nullptr);
    Reap(source, false);
    if (source.exited && launched == viewers) break;
    fds.clear();
    for (auto& c : children) fds.push_back(pollfd{c.out, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 20);
    for (size_t i = 0; i < children.size(); ++i)
      if (fds[i].revents) Drain(children[i], &stats[i], &latencies, nullptr);
  }
  // The stream has ended: the steady window closes.
  if (steadyAt > 0) {
    double bytes, packets;
    Counter("OUTPUT", "source_sent", bytes, packets);
    const double window = source.exitedAt - steadyAt;
    if (window > 1 && !children.empty())
      result.steadyCpu = (viewerCpu() - steadyViewerCpu) / double(children.size()) /
                         (MonotonicSeconds() - steadyAt);
    if (window > 1) {
      result.sourceMbps = (PayloadBytes(bytes, packets) - steadySent) * 8 / window / 1e6;
      if (options.perViewer) {
        std::vector<double> end(viewers, 0);
        perViewerBytes(end);
        // A stripe: a sixth of the stream's bitrate.
        const double stripe = kbps * 1000 / 8 / 6 * window;
        std::vector<std::pair<double, size_t>> shares;
        for (size_t i = 0; i < viewers; ++i)
          shares.emplace_back((end[i] - steadyPerViewer[i]) / stripe, i);
        std::sort(shares.rbegin(), shares.rend());
        std::fprintf(stderr, "  N=%zu: stripes the source uploaded to each viewer (viewer:stripes):",
                     viewers);
        for (const auto& [share, i] : shares)
          if (share >= 0.05) std::fprintf(stderr, " v%zu:%.1f", i, share);
        std::fprintf(stderr, "\n");
      }
    }
  }
  // The last messages reach the viewers; then they stop and print their
  // summaries.
  const double settle = MonotonicSeconds() + 2.0;
  while (MonotonicSeconds() < settle) {
    for (size_t i = 0; i < children.size(); ++i) Drain(children[i], &stats[i], &latencies, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double sentBytes, sentPackets, receivedBytes, receivedPackets;
  Counter("OUTPUT", "source_sent", sentBytes, sentPackets);
  Counter("INPUT", "viewers_received", receivedBytes, receivedPackets);
  for (auto& c : children) kill(c.pid, SIGTERM);
  const double reapDeadline = MonotonicSeconds() + 30;
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < children.size(); ++i) {
      Drain(children[i], &stats[i], &latencies, nullptr);
      Reap(children[i], false);
      all = all && children[i].exited;
    }
    if (all) break;
    if (MonotonicSeconds() > reapDeadline) {
      for (auto& c : children)
        if (!c.exited) kill(c.pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 0; i < children.size(); ++i) Drain(children[i], &stats[i], &latencies, nullptr);
  kill(trackerChild.pid, SIGTERM);
  Reap(trackerChild, true);

  // The source's summary tells how many messages it sent, and the size of
  // one copy of the stream as carried.
  Drain(source, &sourceStats, &latencies, nullptr);
  if (sourceStats.streamSeconds > 1)
    result.copyMbps = sourceStats.copyBytes * 8 / sourceStats.streamSeconds / 1e6;
  // The stream's end: the last message any viewer got (the source's last
  // messages before it stopped may never have left it).
  int64_t lastSeq = -1;
  for (const auto& st : stats) lastSeq = std::max(lastSeq, st.lastSeq);
  uint64_t expected = 0, delivered = 0, payloads = 0, duplicates = 0, skipped = 0, bad = 0;
  size_t shortViewers = 0;  // viewers that delivered less than they were due
  std::vector<double> startups;
  double cpu = 0, userCpu = 0, lifetime = 0, rss = 0, switches = 0;
  for (size_t i = 0; i < viewers; ++i) {
    const ViewerStats& s = stats[i];
    if (s.firstSeq >= 0) {
      ++result.started;
      startups.push_back((s.firstDeliveryAt - children[i].startedAt) * 1000.0);
      expected += uint64_t(std::max<int64_t>(0, lastSeq - s.firstSeq + 1));
      delivered += s.delivered;
    } else {
      startups.push_back(1e9);
    }
    payloads += s.payloads;
    duplicates += s.duplicates;
    skipped += s.skipped;
    bad += s.bad;
    if (s.firstSeq >= 0 && s.delivered < uint64_t(std::max<int64_t>(0, lastSeq - s.firstSeq + 1)))
      ++shortViewers;
    const rusage& u = children[i].usage;
    cpu += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    userCpu += double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
    switches += double(u.ru_nvcsw);
    lifetime += children[i].exitedAt - children[i].startedAt;
    rss = std::max(rss, double(u.ru_maxrss) / 1024.0);
  }
  const double sourcePayload = PayloadBytes(sentBytes, sentPackets);
  const double viewerPayload = PayloadBytes(receivedBytes, receivedPackets);
  result.delivery = expected ? double(delivered) / double(expected) : 0;
  result.p50 = Percentile(latencies, 0.50);
  result.p95 = Percentile(latencies, 0.95);
  result.p99 = Percentile(latencies, 0.99);
  result.s50 = Percentile(startups, 0.50);
  result.s95 = Percentile(startups, 0.95);
  result.smax = startups.empty() ? -1 : *std::max_element(startups.begin(), startups.end());
  result.offload = viewerPayload > 0 ? 1.0 - sourcePayload / viewerPayload : 0;
  result.duplicates = payloads ? double(duplicates) / double(payloads) : -1;
  result.cpu = lifetime > 0 ? cpu / lifetime : 0;
  result.userCpu = lifetime > 0 ? userCpu / lifetime : 0;
  result.wakes = lifetime > 0 ? switches / lifetime : 0;
  result.rssMb = rss;
  std::fprintf(stderr,
               "  N=%zu: source sent %.0f messages, %.1f MB to peers; viewers received %.1f MB; "
               "%zu viewers delivered less than due (%llu skips, %llu lines out of order or "
               "corrupted)\n",
               viewers, sourceStats.sent, sourcePayload / 1e6, viewerPayload / 1e6, shortViewers,
               (unsigned long long)skipped, (unsigned long long)bad);
  return result;
}

std::string Ms(double v) {
  if (v < 0 || v >= 1e9) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", v);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts{20, 50};
  Options options;
  options.trackerBin = VARNO_TRACKER_BIN;
  options.nodeBin = VARNO_SWARMNODE_BIN;
  std::string label = "this build";
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i], v = i + 1 < argc ? argv[i + 1] : "";
    if (v.empty()) a = "--help";
    if (a == "--viewers") {
      counts.clear();
      std::stringstream in(v);
      std::string item;
      while (std::getline(in, item, ',')) counts.push_back(size_t(std::atoi(item.c_str())));
    } else if (a == "--seconds")
      options.seconds = std::atof(v.c_str());
    else if (a == "--kbps")
      options.kbps = std::atof(v.c_str());
    else if (a == "--tracker-bin")
      options.trackerBin = v;
    else if (a == "--node-bin")
      options.nodeBin = v;
    else if (a == "--label")
      label = v;
    else if (a == "--loss")
      options.loss = std::atof(v.c_str());
    else if (a == "--per-viewer")
      options.perViewer = v == "1";
    else if (a == "--source-listed" || a == "--extra-peers") {
      options.trackerOptions.push_back(a);
      options.trackerOptions.push_back(v);
    } else if (a == "--tick") {
      options.nodeOptions.push_back(a);
      options.nodeOptions.push_back(v);
    } else {
      a = "--help";
    }
    if (a == "--help" || !(options.loss >= 0 && options.loss < 100)) {
      std::fprintf(stderr,
                   "usage: swarm_loopback_bench [--viewers N,N] [--seconds S] [--kbps K] "
                   "[--tracker-bin PATH] [--node-bin PATH] [--label TEXT] "
                   "[--source-listed N|all] [--extra-peers N] [--tick MS] [--loss PERCENT] "
                   "[--per-viewer 0|1]\n");
      return 2;
    }
  }
  // Still one thread here: the namespace is entered before anything starts.
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot make a network namespace (needs root): %s\n",
                 std::strerror(errno));
    return 1;
  }
  if (Shell("ip link set lo up") != 0 || Shell("iptables -w -nL >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "cannot set up loopback or iptables in the namespace\n");
    return 1;
  }
  basis::net::IgnoreSigpipe();
  std::printf(
      "swarm on loopback (%s): real processes, %.0f kbit/s of 1000-byte messages, %.0f s after the "
      "last viewer starts, viewers %d ms apart",
      label.c_str(), options.kbps, options.seconds, kViewerStartSpacingMs);
  if (options.loss > 0) std::printf(", %.1f%% of datagrams dropped at random", options.loss);
  std::printf("\n");
  if (!options.trackerOptions.empty()) {
    std::string shown;
    for (const auto& o : options.trackerOptions) shown += " " + o;
    std::printf("tracker options:%s\n", shown.c_str());
  }
  if (!options.nodeOptions.empty()) {
    std::string shown;
    for (const auto& o : options.nodeOptions) shown += " " + o;
    std::printf("node options:%s\n", shown.c_str());
  }
  std::printf("%7s %9s %7s %7s %7s %8s %8s %8s %8s %8s %7s %7s %7s %8s %10s %10s %8s %8s %8s\n",
              "viewers", "delivery", "p50", "p95", "p99", "start50", "start95", "startmax",
              "offload", "src Mb/s", "copies", "wire", "dup", "started", "cpu/s", "mid cpu/s", "user %",
              "wakes/s", "rss MB");
  for (size_t n : counts) {
    Result r = RunSwarm(n, options);
    char started[32], dup[32], mbps[32], copies[32], wire[32];
    std::snprintf(started, sizeof started, "%zu/%zu", r.started, n);
    if (r.duplicates < 0)
      std::snprintf(dup, sizeof dup, "n/a");
    else
      std::snprintf(dup, sizeof dup, "%.1f%%", r.duplicates * 100);
    std::snprintf(mbps, sizeof mbps, "n/a");
    std::snprintf(copies, sizeof copies, "n/a");
    std::snprintf(wire, sizeof wire, "n/a");
    if (r.sourceMbps >= 0) {
      std::snprintf(mbps, sizeof mbps, "%.2f", r.sourceMbps);
      std::snprintf(copies, sizeof copies, "%.2f", r.sourceMbps * 1000 / options.kbps);
      if (r.copyMbps > 0) std::snprintf(wire, sizeof wire, "%.2f", r.sourceMbps / r.copyMbps);
    }
    std::printf(
        "%7zu %8.3f%% %7s %7s %7s %8s %8s %8s %7.1f%% %8s %7s %7s %7s %8s %10.4f %10.4f %7.0f%% %8.0f "
        "%8.1f\n",
        n, r.delivery * 100, Ms(r.p50).c_str(), Ms(r.p95).c_str(), Ms(r.p99).c_str(),
        Ms(r.s50).c_str(), Ms(r.s95).c_str(), Ms(r.smax).c_str(), r.offload * 100, mbps, copies,
        wire, dup, started, r.cpu, r.steadyCpu, r.cpu > 0 ? 100 * r.userCpu / r.cpu : 0, r.wakes,
        r.rssMb);
    std::fflush(stdout);
  }
  std::printf(
      "\nlatency and start-up in ms; offload: 1 - bytes the source sent to peers / bytes the "
      "viewers received from peers (iptables); src Mb/s: the source's upload to peers (UDP "
      "payload) from %.0f s after the last viewer started to the end of the stream; copies: that "
      "upload / the stream's bitrate; wire: that upload / one copy of the stream as Payload "
      "datagrams carry it (chunk headers, signatures and hash paths included; the source's own "
      "count); dup: Payloads of a chunk already held / all received; "
      "cpu/s: viewer CPU s per second of its life; mid cpu/s: the same over the window of src Mb/s "
      "(/proc/PID/stat, 10 ms steps) (user %%: its share in user space, the rest in "
      "the kernel); wakes/s: a viewer's voluntary context switches (all its threads) per second "
      "of its life; rss: largest viewer peak\n",
      kSteadyAfterSeconds);
  return 0;
}
