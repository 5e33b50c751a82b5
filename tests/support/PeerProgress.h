#pragma once
// Conditions tests wait on instead of sleeping: that the program at the other
// end of a loopback TCP connection has read everything sent to it, and that
// a thread is blocked in a system call (a read, a poll, a condition wait).
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/Wait.h"

namespace varno::test {

// The calling thread's id, for ThreadBlocked.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of this process sleeps in a system call.
inline bool ThreadBlocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the state follows the last ')' (names may hold one).
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Calls `visit(local, remote, state, unread)` for each IPv4 TCP socket of
// this network namespace (/proc/thread-self/net/tcp): the addresses as
// "AAAAAAAA:PPPP" (the raw 32-bit address and the port, in hex), the state
// number (1 established, 10 listening) and the bytes its program has not read.
template <typename Visit>
void ForEachTcpSocket(Visit visit) {
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    visit(local, remote, std::stoi(state, nullptr, 16),
          std::stol(queues.substr(colon + 1), nullptr, 16));
  }
}

inline std::string TcpTableAddress(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
  return text;
}

// Bytes that the socket at the other end of the IPv4 TCP connection `fd`
// (both ends in this network namespace) holds unread by its program; -1 when
// that socket is gone.
inline long UnreadByPeer(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  length = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return -1;
  // The peer's local address is our remote one and the other way round.
  const std::string peerLocal = TcpTableAddress(remote), peerRemote = TcpTableAddress(local);
  long unread = -1;
  ForEachTcpSocket([&](const std::string& l, const std::string& r, int, long bytes) {
    if (l == peerLocal && r == peerRemote) unread = bytes;
  });
  return unread;
}

// Bytes unread by the program on the connections it accepted on `port`
// (every socket bound to that port except the listening one).
inline long UnreadAtPort(uint16_t port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  long unread = 0;
  ForEachTcpSocket([&](const std::string& l, const std::string&, int state, long bytes) {
    if (state != 10 && l.size() > 5 && l.compare(l.size() - 5, 5, suffix) == 0) unread += bytes;
  });
  return unread;
}

// Waits until every byte written to `fd` has reached the program at the other
// end: nothing left in our send queue and nothing unread in its receive queue
// (or its socket is gone: the program closed it).
inline bool WaitForPeerToReadAll(int fd,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return WaitFor(
      [fd] {
        int unsent = -1;
        return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && UnreadByPeer(fd) <= 0;
      },
      limit);
}

}  // namespace varno::test
