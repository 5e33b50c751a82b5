// Chat server throughput and footprint on loopback.
//
//   chat_ingest_bench [--clients N] [--messages M] [--idle K]
//
// 1. N viewers (default 50), each on its own thread with a plain blocking
//    socket, write M chat frames each (default 20000) as fast as the server
//    takes them, into one chat server whose receiver is the streamer's chat
//    (queue for the page and relay to a counting transmitter). Prints the
//    messages per second that reach the transmitter.
// 2. K idle connections (default 500) held open: prints the threads and the
//    resident memory they cost the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/TCPAcceptor.h"
#include "varno/chat_frame.hpp"
#include "varno/chat_ingest_server.hpp"
#include "varno/streamer_chat.hpp"

namespace {

class CountingTransmitter : public live::ChatReceiverInterface {
 public:
  void receiveChatMessage(const live::proto::ChatMessage& message) override {
    bytes.fetch_add(message.ByteSizeLong(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
};

long StatusValue(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string name;
  while (status >> name) {
    if (name == key) {
      long value = 0;
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

int Connect(uint16_t port) {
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

bool WriteAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 50, messages = 20000, idle = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--clients"))
      clients = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--messages"))
      messages = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--idle"))
      idle = std::atoi(argv[i + 1]);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  CountingTransmitter transmitter;
  streamer_chat chat([&](const streamer_chat::transmitter_visitor& visit) { visit(transmitter); },
                     nullptr, true);
  basis::net::TCPAcceptor<ChatIngestConnection, live::ChatReceiverInterface*> server(&chat);
  if (!server.start(boost::asio::ip::address_v4::loopback(), 0)) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  const uint16_t port = server.port();

  // A typical chat line: name, text of about 40 characters, app id.
  live::proto::ChatMessage message;
  message.set_username("viewer_0123");
  message.set_message("that was a great play, how did you do it?");
  message.set_app_id("6f1c2a9e-5b7d-4c1e-9a3f-2d8b7e6c5a41");
  std::string frame;
  encode_chat_frame(message, &frame);
  constexpr int kFramesPerWrite = 64;
  std::string batch;
  for (int i = 0; i < kFramesPerWrite; ++i) batch += frame;

  std::vector<int> sockets;
  for (int c = 0; c < clients; ++c) {
    const int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "cannot connect\n");
      return 1;
    }
    sockets.push_back(fd);
  }
  const uint64_t total = uint64_t(clients) * uint64_t(messages);
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int c = 0; c < clients; ++c) {
    writers.emplace_back([&, fd = sockets[c]] {
      int left = messages;
      while (left >= kFramesPerWrite) {
        if (!WriteAll(fd, batch)) return;
        left -= kFramesPerWrite;
      }
      for (; left > 0; --left) WriteAll(fd, frame);
    });
  }
  for (auto& t : writers) t.join();
  while (transmitter.count.load() < total) {
    if (std::chrono::steady_clock::now() - begin > std::chrono::minutes(2)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const uint64_t got = transmitter.count.load();
  std::printf("chat messages: %d clients x %d messages of %zu bytes (frame %zu)\n", clients,
              messages, message.ByteSizeLong(), frame.size());
  std::printf("  delivered %llu of %llu in %.3f s: %.0f messages/s, %.1f MB/s of frames\n",
              (unsigned long long)got, (unsigned long long)total, seconds, double(got) / seconds,
              double(got) * double(frame.size()) / seconds / 1e6);
  std::printf("  the page's queue (at most %zu, nobody draining it) dropped %llu\n",
              streamer_chat::kMaxQueuedMessages, (unsigned long long)chat.dropped_chat_messages());
  for (int fd : sockets) ::close(fd);
  while (server.connectionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const long threads_before = StatusValue("Threads:");
  const long rss_before = StatusValue("VmRSS:");
  std::vector<int> idle_sockets;
  for (int i = 0; i < idle; ++i) {
    const int fd = Connect(port);
    if (fd < 0) break;
    idle_sockets.push_back(fd);
  }
  while (server.connectionCount() < idle_sockets.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // every reader in its wait
  const long threads_after = StatusValue("Threads:");
  const long rss_after = StatusValue("VmRSS:");
  std::printf("idle connections: %zu held open\n", idle_sockets.size());
  std::printf(
      "  threads %ld -> %ld (+%ld), RSS %ld -> %ld KiB (+%ld KiB, %.1f KiB per connection)\n",
      threads_before, threads_after, threads_after - threads_before, rss_before, rss_after,
      rss_after - rss_before,
      idle_sockets.empty() ? 0.0 : double(rss_after - rss_before) / double(idle_sockets.size()));
  const auto stop_begin = std::chrono::steady_clock::now();
  server.stop();
  std::printf(
      "  stop with %zu connections open: %.0f ms\n", idle_sockets.size(),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_begin)
          .count());
  for (int fd : idle_sockets) ::close(fd);
  return got == total ? 0 : 1;
}
