// Hostile datagrams against running peers, as a host on their network sends
// them: varno-tracker, a varno-swarmnode source and a viewer, each its own
// process, inside a private network namespace, and the test as the attacker
// (raw sockets: any source address; a packet socket: the peers' traffic).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "basis/Text.h"
#include "p2p/Messages.h"
#include "support/PrivateNetwork.h"
#include "support/SpoofedUdp.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "swarm/support/ToolOutput.h"

namespace {

using namespace std::chrono_literals;

using varno::test::JsonLines;
using varno::test::WaitForLine;
using varno::test::WaitForLines;
using Child = varno::test::ChildProcess;
using p2p::Endpoint;

Endpoint At(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}

template <typename Message>
std::vector<uint8_t> Bytes(const Message& m) {
  std::vector<uint8_t> out;
  p2p::Encode(m, p2p::AddressFamily::kV4, out);
  return out;
}

// A UDP socket on `at` (127.0.0.2 by default) that counts what reaches it.
class Victim {
 public:
  explicit Victim(const char* at = "127.0.0.2") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, at, &address.sin_addr);
    const int size = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Victim() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Reads until nothing has come for `quiet`; returns the bytes read, and
  // counts the datagrams in `datagrams` when given.
  size_t drain(std::chrono::milliseconds quiet, size_t* datagrams = nullptr) {
    size_t bytes = 0;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(quiet.count())) <= 0) return bytes;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) bytes += size_t(n);
      if (n >= 0 && datagrams) ++*datagrams;
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Swarm {
  explicit Swarm(const std::string& base, uint16_t trackerPort, uint16_t sourcePort,
                 uint16_t viewerPort, bool verboseViewer = false)
      : tracker({VARNO_TRACKER_BIN, "--bind", "127.0.0.1:" + std::to_string(trackerPort),
                 "--seconds", "300"},
                base + "/tracker.out") {
    const std::string trackerAt = "127.0.0.1:" + std::to_string(trackerPort);
    if (!WaitForLine(tracker, "listening on ", nullptr, 30s)) return;
    source = std::make_unique<Child>(
        std::vector<std::string>{VARNO_SWARMNODE_BIN, "source", "--tracker", trackerAt, "--seed",
                                 std::string(64, '7'), "--seconds", "300", "--kbps", "1000",
                                 "--ports", Ports(sourcePort)},
        base + "/source.out");
    std::string first;
    if (!WaitForLine(*source, "public_key", &first, 30s)) return;
    const auto keys = nlohmann::json::parse(first);
    const std::string swarmId = keys["swarm_id"];
    const auto id = basis::HexDecode(swarmId.substr(0, 8));
    if (!id || id->size() != prefix.size()) return;
    std::copy(id->begin(), id->end(), prefix.begin());
    if (!WaitForLine(*source, "\"joined\"", nullptr, 30s)) return;
    std::vector<std::string> viewerArgs{
        VARNO_SWARMNODE_BIN, "viewer",    "--tracker", trackerAt, "--key",
        keys["public_key"],  "--seconds", "300",       "--ports", Ports(viewerPort)};
    if (verboseViewer) viewerArgs.push_back("--verbose");
    viewer = std::make_unique<Child>(viewerArgs, base + "/viewer.out",
                                     verboseViewer ? base + "/viewer.err" : "");
    ready = WaitForLines(*viewer, "\"seq\"", 100, 90s);
  }
  static std::string Ports(uint16_t port) {
    return std::to_string(port) + "-" + std::to_string(port);
  }

  Child tracker;
  std::unique_ptr<Child> source, viewer;
  p2p::SwarmIdPrefix prefix{};
  bool ready = false;
};

// Requests with a victim's address on them, 10,000 of each kind to each of
// the two peers as fast as the test can send them: what reaches the victim
// is no more than what was sent in its name. The viewer goes on watching.
TEST(SwarmToolsAttackTest, SpoofedRequestsToRunningPeersSendTheVictimNoMoreBytesThanTheyCarried) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-swarm-reflect");
        ASSERT_TRUE(dir.ok());
        Swarm swarm(dir.path(), 7720, 31400, 31401);
        ASSERT_TRUE(swarm.ready) << "the viewer delivered nothing";
        Victim victim;
        varno::test::SpoofingSender spoofer;
        ASSERT_TRUE(spoofer.ok());

        struct Case {
          const char* name;
          std::vector<std::vector<uint8_t>> requests;  // sent in turn
        };
        std::vector<Case> cases(4);
        cases[0].name = "ProveIt";
        cases[1].name = "Ping";
        cases[2].name = "RequestAllPeers";
        cases[3].name = "RequestPeers";
        for (uint8_t club = 0; club < 6; ++club) {
          p2p::ProveIt prove;
          prove.club = club;
          prove.connectionId = 1;
          cases[0].requests.push_back(Bytes(prove));
          p2p::Ping ping;
          ping.club = club;
          cases[1].requests.push_back(Bytes(ping));
          p2p::RequestPeers peers;
          peers.club = club;
          peers.swarmIdPrefix = swarm.prefix;
          cases[3].requests.push_back(Bytes(peers));
        }
        p2p::RequestAllPeers all;
        all.swarmIdPrefix = swarm.prefix;
        cases[2].requests.push_back(Bytes(all));

        const size_t delivered = varno::test::CountLinesWith(*swarm.viewer, "\"seq\"");
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          size_t sent = 0, sentDatagrams = 0;
          for (int i = 0; i < 10'000; ++i) {
            const auto& request = c.requests[size_t(i) % c.requests.size()];
            for (uint16_t port : {31400, 31401}) {
              ASSERT_TRUE(spoofer.send("127.0.0.2", victim.port(), "127.0.0.1", port, request));
              sent += request.size();
              ++sentDatagrams;
            }
            if (i % 200 == 199) std::this_thread::sleep_for(20ms);
          }
          size_t datagrams = 0;
          const size_t received = victim.drain(1500ms, &datagrams);
          // As they travel: with their IPv4 and UDP headers.
          const size_t wireSent = sent + 28 * sentDatagrams,
                       wireReceived = received + 28 * datagrams;
          std::printf(
              "%s: %zu datagrams of %zu bytes (%zu on the wire) sent in the victim's name, %zu "
              "datagrams of %zu bytes (%zu on the wire) reached it\n",
              c.name, sentDatagrams, sent, wireSent, datagrams, received, wireReceived);
          EXPECT_LE(received, sent);
          EXPECT_LE(wireReceived, 3 * wireSent);
          EXPECT_LE(datagrams, sentDatagrams);
        }
        // RequestRelays naming a victim 20 times, with the tracker's
        // address on them: the tracker never asks a peer to relay, and
        // nobody was given a list in its name, so no Relay reaches the
        // victim (this one is on an address of its own, in whose name
        // nothing was sent above).
        Victim named("127.0.0.3");
        p2p::RequestRelays relays;
        relays.club = 1;
        relays.peers.assign(20, At("127.0.0.3", named.port()));
        const auto relayBytes = Bytes(relays);
        size_t requests = 0;
        for (int i = 0; i < 10'000; ++i) {
          for (uint16_t port : {31400, 31401}) {
            ASSERT_TRUE(spoofer.send("127.0.0.1", 7720, "127.0.0.1", port, relayBytes));
            ++requests;
          }
          if (i % 200 == 199) std::this_thread::sleep_for(20ms);
        }
        size_t datagrams = 0;
        const size_t relayed = named.drain(1500ms, &datagrams);
        std::printf(
            "RequestRelays naming the victim 20 times: %zu sent, %zu datagrams (%zu bytes) "
            "reached it\n",
            requests, datagrams, relayed);
        EXPECT_EQ(datagrams, 0u);
        EXPECT_TRUE(WaitForLines(*swarm.viewer, "\"seq\"", delivered + 300, 60s))
            << "the viewer stopped delivering";
      },
      180);
}

// The timestamp of a log line "[YYYY-MM-DD HH:MM:SS.mmm] ...", in seconds of the day.
double LineSeconds(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "[%*d-%*d-%*d %d:%d:%d.%d]", &h, &m, &s, &ms) != 4) return -1;
  return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

// A mix of hostile datagrams against a watching viewer and its source: the
// peers' own messages sent again in their senders' names with bits flipped
// (counters, times, received sets, cookies), Pongs from a stranger while the
// viewer searches for peers, Relays (from a stranger, and in the name of the
// other peer, a connection, whose Relays are answered) and peer lists naming
// hosts that cannot be reached. The viewer delivers every message in order
// without skipping any, and writes its send errors (to the unreachable
// hosts) at most once a second, with their count.
TEST(SwarmToolsAttackTest, HostileDatagramsNeitherStallAViewerNorFloodItsLog) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-swarm-hostile");
        ASSERT_TRUE(dir.ok());
        constexpr uint16_t kSource = 31410, kViewer = 31411;
        Swarm swarm(dir.path(), 7730, kSource, kViewer, true);
        ASSERT_TRUE(swarm.ready) << "the viewer delivered nothing";

        varno::test::LoopbackSniffer sniffer({kSource, kViewer});
        ASSERT_TRUE(sniffer.ok());
        std::this_thread::sleep_for(2s);
        sniffer.stop();
        const auto captured = sniffer.captured();
        ASSERT_GT(captured.size(), 100u);

        varno::test::SpoofingSender spoofer;
        ASSERT_TRUE(spoofer.ok());
        const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(stranger, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        auto fromStranger = [&](uint16_t port, const std::vector<uint8_t>& bytes) {
          to.sin_port = htons(port);
          ::sendto(stranger, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        };

        std::mt19937 random(5);
        auto draw = [&](uint32_t n) { return uint32_t(random() % n); };
        // Somewhere that cannot be reached: the namespace has no route there.
        auto unreachable = [&] {
          return Endpoint(boost::asio::ip::address_v4(0x0A000000u | draw(1u << 24)),
                          uint16_t(1 + draw(65535)));
        };
        const auto deliveredBefore = varno::test::CountLinesWith(*swarm.viewer, "\"seq\"");
        for (int i = 0; i < 10'000; ++i) {
          const uint16_t peerPort = draw(2) ? kSource : kViewer;
          const uint32_t kind = draw(100);
          if (kind < 50) {
            // A captured message again, in its sender's name, bits flipped
            // after the type (or none).
            auto d = captured[draw(uint32_t(captured.size()))];
            if (kind < 40 && d.bytes.size() > 1)
              for (uint32_t flips = 1 + draw(4); flips > 0; --flips)
                d.bytes[1 + draw(uint32_t(d.bytes.size() - 1))] ^= uint8_t(1u << draw(8));
            spoofer.send("127.0.0.1", d.sourcePort, "127.0.0.1", d.destinationPort, d.bytes);
          } else if (kind < 70) {
            p2p::Pong pong;
            pong.club = uint8_t(draw(6));
            pong.peerId =
                draw(2) ? At("127.0.0.1", kSource) : At("127.0.0.1", uint16_t(20000 + draw(20000)));
            pong.sendTime = random();
            for (auto& b : pong.cookie) b = uint8_t(random());
            fromStranger(peerPort, Bytes(pong));
          } else if (kind < 85) {
            p2p::Relay relay;
            relay.club = uint8_t(draw(6));
            relay.peer = unreachable();
            if (draw(2))
              fromStranger(peerPort, Bytes(relay));
            else
              spoofer.send("127.0.0.1", peerPort == kSource ? kViewer : kSource, "127.0.0.1",
                           peerPort, Bytes(relay));
          } else {
            p2p::RequestPeersResponse list;
            list.club = uint8_t(draw(6));
            for (int n = 0; n < 8; ++n) list.peers.push_back(unreachable());
            fromStranger(peerPort, Bytes(list));
          }
          if (i % 25 == 24) std::this_thread::sleep_for(10ms);
        }
        ::close(stranger);
        EXPECT_TRUE(WaitForLines(*swarm.viewer, "\"seq\"", deliveredBefore + 600, 60s))
            << "the viewer stopped delivering";
        swarm.viewer->signal(SIGTERM);
        EXPECT_EQ(swarm.viewer->wait(60s), 0);

        // Every message from the first on, in order, none skipped.
        const auto lines = JsonLines(*swarm.viewer);
        ASSERT_GE(lines.size(), 2u);
        int64_t previous = -1;
        for (const auto& line : lines) {
          const auto j = nlohmann::json::parse(line);
          if (!j.contains("seq")) continue;
          EXPECT_EQ(j["ok"], true) << line;
          const int64_t seq = j["seq"];
          if (previous >= 0) {
            EXPECT_EQ(seq, previous + 1) << line;
          }
          previous = seq;
        }
        const auto summary = nlohmann::json::parse(lines.back());
        EXPECT_EQ(summary["summary"], true);
        EXPECT_EQ(summary["skipped"], 0);

        // Send errors: at least one, then at most one line a second. The
        // socket's close writes the count of those not yet reported, at
        // whatever time it closes: that last line is not a report of its own.
        std::ifstream err(dir.path() + "/viewer.err");
        std::vector<std::string> errors;
        for (std::string line; std::getline(err, line);)
          if (line.find("udp socket send error") != std::string::npos) errors.push_back(line);
        ASSERT_FALSE(errors.empty());
        if (errors.back().find("(errno =") == std::string::npos) {
          EXPECT_NE(errors.back().find("more since the previous report"), std::string::npos)
              << errors.back();
          errors.pop_back();
          ASSERT_FALSE(errors.empty());
        }
        for (size_t i = 1; i < errors.size(); ++i) {
          const double gap = LineSeconds(errors[i]) - LineSeconds(errors[i - 1]);
          EXPECT_GE(gap < 0 ? gap + 86400 : gap, 0.9) << errors[i - 1] << "\n" << errors[i];
        }
        if (errors.size() > 1) {
          EXPECT_NE(errors[1].find("more since the previous report"), std::string::npos)
              << errors[1];
        }
      },
      180);
}

}  // namespace
