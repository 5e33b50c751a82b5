#include "basis/net/UDPSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/UDPService.h"
#include "support/RecordingLogger.h"

namespace {

using basis::net::OutgoingDatagram;
using basis::net::UDPService;
using basis::net::UDPSocket;
using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::udp::endpoint;

// A plain blocking IPv4 socket on 127.0.0.1 with a receive buffer large
// enough to queue a whole batch, read after the batch went.
class BatchSinkSocket {
 public:
  BatchSinkSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd_, 0);
    const int size = 8 << 20;
    // Tests run as root, which may go past the system's buffer ceiling.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    endpoint_ = Endpoint(make_address("127.0.0.1"), ntohs(address.sin_port));
  }
  ~BatchSinkSocket() { ::close(fd_); }
  const Endpoint& endpoint() const { return endpoint_; }

  // Reads `count` datagrams (waiting up to 30 s for each).
  std::vector<std::string> read(size_t count) {
    std::vector<std::string> out;
    std::vector<char> buffer(70000);
    while (out.size() < count) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      out.emplace_back(buffer.data(), size_t(n));
    }
    return out;
  }
  // True when nothing more is queued.
  bool empty() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  int fd_ = -1;
  Endpoint endpoint_;
};

// Distinct contents of varied lengths (8 to 1400 bytes) for datagram `i`.
std::string BatchText(size_t i) {
  std::string text = std::to_string(i) + ":";
  text.resize(8 + (i * 137) % 1393, char('a' + i % 26));
  return text;
}

OutgoingDatagram Outgoing(const Endpoint& to, const std::string& bytes) {
  return {to, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

class UDPSocketBatchTest : public ::testing::Test {
 protected:
  varno::test::ScopedRecordingLogger logger_;
  std::shared_ptr<UDPService> service_ = std::make_shared<UDPService>();
};

// More datagrams than one system call takes, to two destinations in turn:
// each destination gets its own in order, every byte intact.
TEST_F(UDPSocketBatchTest, ABatchArrivesWholeAndInOrder) {
  BatchSinkSocket first, second;
  auto socket = service_->createSocket(false, 0, {}, "127.0.0.1");
  ASSERT_TRUE(socket);
  constexpr size_t kCount = 3 * UDPSocket::kSendBatch + 5;
  std::vector<std::string> texts;
  std::vector<OutgoingDatagram> batch;
  uint64_t bytes = 0;
  for (size_t i = 0; i < kCount; ++i) texts.push_back(BatchText(i));
  for (size_t i = 0; i < kCount; ++i) {
    batch.push_back(Outgoing(i % 2 ? second.endpoint() : first.endpoint(), texts[i]));
    bytes += texts[i].size();
  }
  EXPECT_EQ(socket->sendBatch(batch.data(), batch.size()), kCount);
  EXPECT_EQ(socket->sentBytes(), bytes);

  std::vector<std::string> toFirst, toSecond;
  for (size_t i = 0; i < kCount; ++i) (i % 2 ? toSecond : toFirst).push_back(texts[i]);
  EXPECT_EQ(first.read(toFirst.size()), toFirst);
  EXPECT_EQ(second.read(toSecond.size()), toSecond);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(logger_->contains("udp socket"));
}

// Datagrams the system refuses (an IPv6 destination on an IPv4 socket, a
// datagram longer than UDP allows) cost only themselves: the others of the
// batch arrive, in order, once. The first refusal of a fresh socket is logged
// as a single send logs it; the others of the same second only counted.
TEST_F(UDPSocketBatchTest, RefusedDatagramsCostOnlyThemselves) {
  struct Case {
    const char* name;
    std::set<size_t> refused;
    size_t count;
  };
  const size_t k = UDPSocket::kSendBatch;
  const std::vector<Case> cases = {
      {"first", {0}, 10},
      {"middle", {4}, 10},
      {"last", {9}, 10},
      {"two in a row", {3, 4}, 10},
      {"every one", {0, 1, 2, 3, 4}, 5},
      {"across the call boundary", {k - 1, k, k + 1}, 2 * k + 3},
  };
  const std::string tooLong(70000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->clear();
    BatchSinkSocket sink;
    auto socket = service_->createSocket(false, 0, {}, "127.0.0.1");
    ASSERT_TRUE(socket);
    const Endpoint v6(make_address("::1"), sink.endpoint().port());
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.count; ++i) texts.push_back(BatchText(i));
    std::vector<OutgoingDatagram> batch;
    std::vector<std::string> expected;
    uint64_t bytes = 0;
    int firstError = 0;
    for (size_t i = 0; i < c.count; ++i) {
      if (!c.refused.count(i)) {
        batch.push_back(Outgoing(sink.endpoint(), texts[i]));
        expected.push_back(texts[i]);
        bytes += texts[i].size();
      } else if (i % 2) {
        batch.push_back(Outgoing(v6, texts[i]));  // EAFNOSUPPORT
        if (firstError == 0) firstError = 97;
      } else {
        batch.push_back(Outgoing(sink.endpoint(), tooLong));  // EMSGSIZE
        if (firstError == 0) firstError = 90;
      }
    }
    EXPECT_EQ(socket->sendBatch(batch.data(), batch.size()), c.count - c.refused.size());
    EXPECT_EQ(sink.read(expected.size()), expected);
    EXPECT_TRUE(sink.empty());
    EXPECT_EQ(socket->sentBytes(), bytes);
    EXPECT_EQ(logger_->count("udp socket send error"), 1u);
    EXPECT_EQ(logger_->count("udp socket send error (errno = " + std::to_string(firstError) + ")"),
              1u);
  }
}

// A socket told to send to addresses that refuse every datagram writes one
// ERROR line at once and then at most one a second, each saying how many
// refusals it did not log since the previous line.
TEST_F(UDPSocketBatchTest, RepeatedSendErrorsAreLoggedAtMostOncePerSecondWithTheirCount) {
  auto socket = service_->createSocket(false, 0, {}, "127.0.0.1");
  ASSERT_TRUE(socket);
  const Endpoint v6(make_address("::1"), 9);  // EAFNOSUPPORT on an IPv4 socket
  const uint8_t byte = 0;
  const auto start = std::chrono::steady_clock::now();
  constexpr size_t kBurst = 2000;
  for (size_t i = 0; i < kBurst; ++i) EXPECT_FALSE(socket->send(v6, &byte, 1));
  const OutgoingDatagram batch[] = {{v6, &byte, 1}, {v6, &byte, 1}};
  EXPECT_EQ(socket->sendBatch(batch, 2), 0u);
  const auto burstSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // One line, unless the burst itself took over a second on a loaded machine.
  const size_t afterBurst = logger_->count("udp socket send error");
  EXPECT_GE(afterBurst, 1u);
  EXPECT_LE(afterBurst, size_t(1 + burstSeconds));
  EXPECT_TRUE(logger_->contains("udp socket send error (errno = 97)", basis::log::kError));

  // Refusals go on until the next line; it counts every one not logged.
  size_t sent = kBurst + 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logger_->count("udp socket send error") == afterBurst &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(socket->send(v6, &byte, 1));
    ++sent;
  }
  const auto records = logger_->records();
  ASSERT_EQ(logger_->count("udp socket send error"), afterBurst + 1);
  if (afterBurst == 1) {
    EXPECT_EQ(records.back().text, "udp socket send error (errno = 97), and " +
                                       std::to_string(sent - 2) +
                                       " more since the previous report");
  }
}

TEST_F(UDPSocketBatchTest, AClosedSocketSendsNothingAndLogsNothing) {
  BatchSinkSocket sink;
  auto socket = service_->createSocket(false, 0, {}, "127.0.0.1");
  ASSERT_TRUE(socket);
  const std::string text = "late";
  const OutgoingDatagram one = Outgoing(sink.endpoint(), text);
  EXPECT_EQ(socket->sendBatch(&one, 0), 0u);
  service_.reset();  // a service that goes closes its sockets
  EXPECT_FALSE(socket->isOpen());
  EXPECT_EQ(socket->sendBatch(&one, 1), 0u);
  EXPECT_TRUE(sink.empty());
  EXPECT_EQ(socket->sentBytes(), 0u);
  EXPECT_FALSE(logger_->contains("udp socket"));
}

// The batch loop against a scripted system call that behaves as sendmmsg
// does: it takes datagrams from the first one offered until its per-call
// limit or a refusal; a refusal of the first one offered is -1 with errno, a
// later one ends the call with a short count and its error is not told.
struct ScriptedKernel {
  size_t perCall = 64;
  std::set<size_t> refused;    // refused every time (errno `error`)
  std::set<size_t> transient;  // refused the first time only (EAGAIN)
  int error = ENOBUFS;
  std::vector<size_t> wire;  // indices sent, in order
  std::set<size_t> offeredBefore;
  mmsghdr* base = nullptr;

  int call(mmsghdr* headers, unsigned n) {
    int taken = 0;
    for (unsigned i = 0; i < n && size_t(taken) < perCall; ++i) {
      const size_t index = size_t(headers + i - base);
      const bool again = transient.count(index) && !offeredBefore.count(index);
      offeredBefore.insert(index);
      if (refused.count(index) || again) {
        if (taken > 0) return taken;
        errno = again ? EAGAIN : error;
        return -1;
      }
      headers[i].msg_len = 1;
      wire.push_back(index);
      ++taken;
    }
    return taken;
  }
};

TEST(UDPSocketSendEachOnce, EveryDatagramIsOfferedUntilSentOrRefusedAndNoneTwice) {
  using Failures = std::vector<std::pair<size_t, int>>;
  struct Case {
    const char* name;
    size_t perCall;
    std::set<size_t> refused;
    std::set<size_t> transient;
    Failures failures;
  };
  const std::vector<Case> cases = {
      {"all at once", 64, {}, {}, {}},
      {"short counts without errors", 3, {}, {}, {}},
      {"the first refused", 64, {0}, {}, {{0, ENOBUFS}}},
      {"a middle one refused", 64, {4}, {}, {{4, ENOBUFS}}},
      {"the last refused", 64, {9}, {}, {{9, ENOBUFS}}},
      {"refusals next to short counts",
       2,
       {1, 2, 7},
       {},
       {{1, ENOBUFS}, {2, ENOBUFS}, {7, ENOBUFS}}},
      {"every one refused",
       64,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {},
       {{0, ENOBUFS},
        {1, ENOBUFS},
        {2, ENOBUFS},
        {3, ENOBUFS},
        {4, ENOBUFS},
        {5, ENOBUFS},
        {6, ENOBUFS},
        {7, ENOBUFS},
        {8, ENOBUFS},
        {9, ENOBUFS}}},
      // A full buffer behind the first datagram of a call ends the call
      // short; offered again it goes.
      {"a full buffer that clears", 64, {}, {5}, {}},
      // Offered at the head of a call it is refused and dropped.
      {"a full buffer at the head of a call", 64, {}, {0}, {{0, EAGAIN}}},
      {"a full buffer and a refusal", 4, {6}, {3, 7}, {{6, ENOBUFS}, {7, EAGAIN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kCount = 10;
    mmsghdr headers[kCount] = {};
    ScriptedKernel kernel;
    kernel.perCall = c.perCall;
    kernel.refused = c.refused;
    kernel.transient = c.transient;
    kernel.base = headers;
    Failures failures;
    const size_t sent = basis::net::SendEachOnce(
        headers, kCount, [&](mmsghdr* h, unsigned n) { return kernel.call(h, n); },
        [&](size_t index, int error) { failures.emplace_back(index, error); });

    std::vector<size_t> expectedWire;
    for (size_t i = 0; i < kCount; ++i) {
      bool failed = false;
      for (const auto& f : c.failures) failed = failed || f.first == i;
      if (!failed) expectedWire.push_back(i);
    }
    EXPECT_EQ(kernel.wire, expectedWire);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(sent, expectedWire.size());
  }
}

// A datagram refused when it was first offered in a call (a full buffer)
// is dropped and logged, not retried for ever: the loop moves on.
TEST(UDPSocketSendEachOnce, AFullBufferAtTheHeadOfACallCostsThatDatagram) {
  constexpr size_t kCount = 4;
  mmsghdr headers[kCount] = {};
  int calls = 0;
  std::vector<std::pair<size_t, int>> failures;
  const size_t sent = basis::net::SendEachOnce(
      headers, kCount,
      [&](mmsghdr*, unsigned) {
        ++calls;
        errno = EAGAIN;
        return -1;
      },
      [&](size_t index, int error) { failures.emplace_back(index, error); });
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(failures.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(failures[i], std::make_pair(i, EAGAIN));
}

}  // namespace
