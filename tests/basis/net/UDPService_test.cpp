#include "basis/net/UDPService.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"

namespace {

using varno::test::WaitFor;

using namespace std::chrono_literals;
using basis::net::UDPReceiver;
using basis::net::UDPService;
using basis::net::UDPSocket;
using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::udp::endpoint;

struct Datagram {
  Endpoint sender;
  std::vector<uint8_t> bytes;
};

// Keeps every datagram it is handed; can be told to throw on a given payload.
class RecordingReceiver : public UDPReceiver {
 public:
  void onReceive(const Endpoint& sender, const uint8_t* data, size_t length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({sender, std::vector<uint8_t>(data, data + length)});
    }
    changed_.notify_all();
    if (length == 5 && std::string(data, data + length) == "throw")
      throw std::runtime_error("receiver failed");
  }
  // Waits up to 30 s for `count` datagrams; returns what arrived.
  std::vector<Datagram> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return received_.size() >= count; });
    return received_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Datagram> received_;
};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

bool Send(UDPSocket& socket, const Endpoint& to, const std::vector<uint8_t>& bytes) {
  return socket.send(to, bytes.data(), bytes.size());
}

Endpoint LoopbackOf(const UDPSocket& socket) {
  return {make_address(socket.isIPv6() ? "::1" : "127.0.0.1"), socket.localEndpoint().port()};
}

// Every case runs on a service without a tick (a drain per readiness) and on
// one with a 20 ms tick (a busy socket is drained again on the grid).
class UDPServiceTest : public ::testing::TestWithParam<int> {
 protected:
  varno::test::ScopedRecordingLogger logger_;
  std::shared_ptr<UDPService> service_ =
      std::make_shared<UDPService>(std::chrono::microseconds(GetParam()));
  std::shared_ptr<RecordingReceiver> receiver_ = std::make_shared<RecordingReceiver>();
};

INSTANTIATE_TEST_SUITE_P(Ticks, UDPServiceTest, ::testing::Values(0, 20000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("NoTick")
                                                  : "Tick" + std::to_string(info.param / 1000) +
                                                        "ms";
                         });

TEST_P(UDPServiceTest, DeliversDatagramsWithTheirSenderAndCountsBytes) {
  auto a = service_->createSocket(false, 0, receiver_);
  auto b = service_->createSocket(false, 0, {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->localEndpoint().port(), 0);
  EXPECT_TRUE(a->localEndpoint().address().is_unspecified());

  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("hello")));
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("world!")));
  auto got = receiver_->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, Bytes("hello"));
  EXPECT_EQ(got[1].bytes, Bytes("world!"));
  EXPECT_EQ(got[0].sender, LoopbackOf(*b));
  EXPECT_EQ(b->sentBytes(), 11u);
  EXPECT_EQ(a->receivedBytes(), 11u);

  b->clear();
  EXPECT_EQ(b->sentBytes(), 0u);
  EXPECT_TRUE(logger_->contains("starting udp service thread", basis::log::kInfo));
}

TEST_P(UDPServiceTest, LongDatagramIsCutAndEmptyOneDoesNotBlockTheFollowingOnes) {
  auto a = service_->createSocket(false, 0, receiver_);
  auto b = service_->createSocket(false, 0, {});
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // Stop the receiving thread from draining while everything is queued, so the
  // empty datagram sits in the middle of one burst.
  std::promise<void> release, holding;
  auto held = holding.get_future();
  boost::asio::post(service_->ioContext(), [f = release.get_future().share(), &holding] {
    holding.set_value();
    f.wait();
  });
  EXPECT_EQ(held.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), big));
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), {}));
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("after-1")));
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("after-2")));
  release.set_value();

  auto got = receiver_->waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[0].bytes.size(), UDPSocket::kReceiveBufferSize);
  EXPECT_TRUE(std::equal(got[0].bytes.begin(), got[0].bytes.end(), big.begin()));
  EXPECT_EQ(got[1].bytes, Bytes("after-1"));
  EXPECT_EQ(got[2].bytes, Bytes("after-2"));
  EXPECT_EQ(a->receivedBytes(), 4096u + 14u);
}

TEST_P(UDPServiceTest, SizeWarningsAboveTheSingleFrameLimits) {
  struct Case {
    bool ipv6;
    size_t length;
    bool warns;
  };
  for (const Case& c : {Case{false, 1472, false}, Case{false, 1473, true}, Case{true, 1452, false},
                        Case{true, 1453, true}}) {
    SCOPED_TRACE(std::to_string(c.length) + (c.ipv6 ? " over IPv6" : " over IPv4"));
    logger_->clear();
    auto receiverSocket = service_->createSocket(c.ipv6, 0, {});
    auto sender = service_->createSocket(c.ipv6, 0, {});
    ASSERT_TRUE(receiverSocket && sender);
    EXPECT_TRUE(Send(*sender, LoopbackOf(*receiverSocket), std::vector<uint8_t>(c.length, 1)));
    const std::string warning = "udp socket sent " + std::to_string(c.length) +
                                " bytes, which is over the max udp payload size";
    EXPECT_EQ(logger_->contains(warning, basis::log::kWarning), c.warns);
    EXPECT_EQ(sender->sentBytes(), c.length);
  }
}

TEST_P(UDPServiceTest, WithoutAReceiverDatagramsAreCountedAndDropped) {
  auto a = service_->createSocket(false, 0, receiver_);
  auto b = service_->createSocket(false, 0, {});
  ASSERT_TRUE(a && b);
  a->setReceiver({});
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("lost")));
  EXPECT_TRUE(WaitFor([&] { return a->receivedBytes() == 4; }));

  {
    auto shortLived = std::make_shared<RecordingReceiver>();
    a->setReceiver(shortLived);
  }  // expired receiver
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("gone")));
  EXPECT_TRUE(WaitFor([&] { return a->receivedBytes() == 8; }));

  a->setReceiver(receiver_);
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("kept")));
  auto got = receiver_->waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Bytes("kept"));
}

TEST_P(UDPServiceTest, BindFailuresGiveNoSocket) {
  auto a = service_->createSocket(false, 0, {}, "127.0.0.1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->localEndpoint().address(), make_address("127.0.0.1"));

  // A busy port: exactly one line, since the address is tried once.
  logger_->clear();
  EXPECT_EQ(service_->createSocket(false, a->localEndpoint().port(), {}, "127.0.0.1"), nullptr);
  auto records = logger_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, basis::log::kError);
  EXPECT_EQ(records[0].text, "error binding udp socket to 127.0.0.1 (errno = 98)");
  EXPECT_STREQ(records[0].file, "basis/src/net/UDPSocket");

  logger_->clear();
  EXPECT_EQ(service_->createSocket(false, 0, {}, "no-such-host.invalid"), nullptr);
  EXPECT_TRUE(logger_->contains("error interpreting socket interface", basis::log::kError));

  // The address overload binds the given unicast address.
  auto c = service_->createSocket(make_address("127.0.0.1"), 0, receiver_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->localEndpoint().address(), make_address("127.0.0.1"));
}

TEST_P(UDPServiceTest, IPv6SocketsAreIPv6Only) {
  auto v6 = service_->createSocket(true, 0, receiver_);
  auto v4 = service_->createSocket(false, 0, {});
  ASSERT_TRUE(v6 && v4);
  // An IPv4 destination cannot be reached from an IPv6-only socket.
  logger_->clear();
  EXPECT_FALSE(Send(*v6, LoopbackOf(*v4), Bytes("x")));
  EXPECT_TRUE(logger_->contains("udp socket send error", basis::log::kError));
  // An IPv4 socket on the same port number does not collide with it.
  EXPECT_TRUE(service_->createSocket(false, v6->localEndpoint().port(), {}));
}

TEST_P(UDPServiceTest, AReceiverExceptionIsLoggedAndDrainingGoesOn) {
  auto a = service_->createSocket(false, 0, receiver_);
  auto b = service_->createSocket(false, 0, {});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("throw")));
  ASSERT_EQ(receiver_->waitFor(1).size(), 1u);
  EXPECT_TRUE(WaitFor([&] {
    return logger_->contains("exception in udp service thread: receiver failed",
                             basis::log::kError);
  }));
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("next")));
  auto got = receiver_->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bytes, Bytes("next"));
  // Timers on the context still run too.
  std::promise<void> ran;
  boost::asio::post(service_->ioContext(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST_P(UDPServiceTest, StopTwiceAndDestructionLogOnce) {
  auto a = service_->createSocket(false, 0, receiver_);
  ASSERT_TRUE(a);
  service_->stop();
  service_->stop();
  service_.reset();
  int stops = 0;
  for (const auto& record : logger_->records())
    if (record.text == "stopping udp service thread") stops++;
  EXPECT_EQ(stops, 1);
}

TEST_P(UDPServiceTest, ASocketThatOutlivesItsServiceIsClosed) {
  auto a = service_->createSocket(false, 0, receiver_);
  auto b = service_->createSocket(false, 0, {});
  ASSERT_TRUE(a && b);
  const Endpoint to = LoopbackOf(*a);
  service_.reset();
  EXPECT_FALSE(b->isOpen());
  EXPECT_FALSE(Send(*b, to, Bytes("late")));
  EXPECT_EQ(b->localEndpoint().port(), 0);
  EXPECT_FALSE(b->bind(0));
  b->setReceiver(receiver_);
  b->clear();
}

TEST_P(UDPServiceTest, AfterStopNothingIsDrained) {
  auto a = service_->createSocket(false, 0, receiver_);
  auto b = service_->createSocket(false, 0, {});
  ASSERT_TRUE(a && b);
  service_->stop();
  EXPECT_TRUE(Send(*b, LoopbackOf(*a), Bytes("unseen")));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(receiver_->count(), 0u);
}

TEST_P(UDPServiceTest, ConcurrentSendsAndReceiverChangesOnOneSocket) {
  auto a = service_->createSocket(false, 0, receiver_);
  auto b = service_->createSocket(false, 0, {});
  ASSERT_TRUE(a && b);
  const Endpoint to = LoopbackOf(*a);
  // The receiver replies through the same socket it receives on.
  class Replier : public UDPReceiver {
   public:
    explicit Replier(std::shared_ptr<UDPSocket> s) : socket(std::move(s)) {}
    void onReceive(const Endpoint& sender, const uint8_t* data, size_t length) override {
      socket->send(sender, data, length);
      count++;
    }
    std::shared_ptr<UDPSocket> socket;
    std::atomic<int> count{0};
  };
  auto replier = std::make_shared<Replier>(a);
  a->setReceiver(replier);
  auto echoes = std::make_shared<RecordingReceiver>();
  b->setReceiver(echoes);

  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      const uint8_t byte = 1;
      for (int i = 0; i < 500; ++i) {
        b->send(to, &byte, 1);
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  }
  std::thread switcher([&] {
    while (!done) {
      a->setReceiver(replier);
      (void)a->receivedBytes();
      (void)b->sentBytes();
    }
  });
  for (auto& t : senders) t.join();
  EXPECT_TRUE(WaitFor([&] { return replier->count.load() > 0 && echoes->count() > 0; }));
  done = true;
  switcher.join();
  a->setReceiver({});
}

// Datagrams sent in bursts with quiet spells between them: the drains of a
// busy socket and the readiness waits after a quiet spell hand on every
// datagram, once and in order.
TEST_P(UDPServiceTest, BurstsAndQuietSpellsArriveWholeAndInOrder) {
  auto a = service_->createSocket(false, 0, receiver_, "127.0.0.1");
  auto b = service_->createSocket(false, 0, {}, "127.0.0.1");
  ASSERT_TRUE(a && b);
  constexpr int kBursts = 6, kPerBurst = 40;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kPerBurst; ++i)
      ASSERT_TRUE(Send(*b, LoopbackOf(*a), Bytes(std::to_string(burst * kPerBurst + i))));
    // Sometimes inside a tick, sometimes past the next grid instant.
    std::this_thread::sleep_for(std::chrono::milliseconds(burst % 2 ? 3 : 45));
  }
  auto got = receiver_->waitFor(kBursts * kPerBurst);
  ASSERT_EQ(got.size(), size_t(kBursts * kPerBurst));
  for (int i = 0; i < kBursts * kPerBurst; ++i)
    ASSERT_EQ(got[size_t(i)].bytes, Bytes(std::to_string(i))) << i;
  // Quiet, then one more: it is handed on without any further traffic.
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(Send(*b, LoopbackOf(*a), Bytes("late")));
  got = receiver_->waitFor(kBursts * kPerBurst + 1);
  ASSERT_EQ(got.size(), size_t(kBursts * kPerBurst + 1));
  EXPECT_EQ(got.back().bytes, Bytes("late"));
}

TEST(UDPServiceTick, AlignToTickRoundsToTheNearestGridInstant) {
  using std::chrono::microseconds;
  auto ticked = std::make_shared<UDPService>(microseconds(25000));
  EXPECT_EQ(ticked->tick(), microseconds(25000));
  const auto grid = ticked->alignToTick(std::chrono::steady_clock::now());
  EXPECT_EQ(ticked->alignToTick(grid), grid);
  struct Case {
    int64_t offset, expected;  // microseconds from a grid instant
  };
  for (const Case& c : {Case{1, 0}, Case{12499, 0}, Case{12500, 25000}, Case{37000, 25000},
                        Case{50000, 50000}, Case{-1, 0}, Case{-12500, 0}, Case{-12501, -25000},
                        Case{-60000, -50000}, Case{1000000, 1000000}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ticked->alignToTick(grid + microseconds(c.offset)), grid + microseconds(c.expected));
  }
  // Without a tick every instant stays where it is; a negative tick is none.
  auto plain = std::make_shared<UDPService>(microseconds(-5));
  EXPECT_EQ(plain->tick(), microseconds(0));
  const auto t = std::chrono::steady_clock::now() + microseconds(12345);
  EXPECT_EQ(plain->alignToTick(t), t);
}

// How often a thread of this process has gone to sleep (voluntary context
// switches), from /proc.
long VoluntarySwitches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// A socket that keeps receiving is drained once per tick, not woken for each
// datagram: 300 datagrams a millisecond apart on a 50 ms tick wake the
// service thread a few times per tick at most (no wake-up per datagram, which
// would be about 300).
TEST(UDPServiceTick, ABusySocketWakesTheThreadPerTickNotPerDatagram) {
  class Counting : public UDPReceiver {
   public:
    void onReceive(const Endpoint&, const uint8_t*, size_t) override {
      if (count.fetch_add(1) == 0) tid = long(::syscall(SYS_gettid));
    }
    std::atomic<int> count{0};
    std::atomic<long> tid{0};
  };
  auto service = std::make_shared<UDPService>(std::chrono::microseconds(50000));
  auto receiver = std::make_shared<Counting>();
  auto in = service->createSocket(false, 0, receiver, "127.0.0.1");
  auto sending = std::make_shared<UDPService>();
  auto out = sending->createSocket(false, 0, {}, "127.0.0.1");
  ASSERT_TRUE(in && out);
  const uint8_t byte = 1;
  ASSERT_TRUE(out->send(LoopbackOf(*in), &byte, 1));
  ASSERT_TRUE(WaitFor([&] { return receiver->tid.load() != 0; }));
  const long before = VoluntarySwitches(receiver->tid);
  ASSERT_GE(before, 0);
  constexpr int kDatagrams = 300;
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(out->send(LoopbackOf(*in), &byte, 1));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitFor([&] { return receiver->count.load() == kDatagrams + 1; }));
  const long wakes = VoluntarySwitches(receiver->tid) - before;
  EXPECT_LT(wakes, kDatagrams / 4);
}

// Services come and go while another thread keeps sending on their sockets
// and datagrams keep arriving: sends made after a service is gone fail
// cleanly, and nothing touches a destroyed I/O context.
TEST(UDPServiceStress, ServicesDestroyedWhileTheirSocketsAreInUse) {
  varno::test::ScopedRecordingLogger logger(basis::log::kWarning);
  for (int round = 0; round < 30; ++round) {
    // Every other round on a tick, where a busy socket waits on a timer.
    auto service = std::make_shared<UDPService>(std::chrono::microseconds(round % 2 ? 1000 : 0));
    auto receiver = std::make_shared<RecordingReceiver>();
    auto a = service->createSocket(false, 0, receiver, "127.0.0.1");
    auto b = service->createSocket(false, 0, receiver, "127.0.0.1");
    ASSERT_TRUE(a && b);
    const Endpoint toA = LoopbackOf(*a);
    std::atomic<bool> serviceGone{false};
    std::atomic<int> failedAfter{0};
    std::thread sender([&] {
      const uint8_t byte = 7;
      for (int i = 0; i < 2000; ++i) {
        const bool gone = serviceGone.load();
        const bool sent = b->send(toA, &byte, 1);
        if (gone && sent) failedAfter++;  // a send after the service went must fail
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    service.reset();
    serviceGone = true;
    sender.join();
    EXPECT_EQ(failedAfter.load(), 0);
    EXPECT_FALSE(a->isOpen());
    EXPECT_FALSE(b->isOpen());
  }
}

TEST(UDPServiceMulticast, TwoSocketsOnOneHostBothReceiveTheGroupDatagram) {
  varno::test::RunInPrivateNetwork([] {
    auto service = std::make_shared<UDPService>();
    auto streamer = std::make_shared<RecordingReceiver>();
    auto viewer = std::make_shared<RecordingReceiver>();
    const auto group = make_address("239.255.123.100");
    auto first = service->createSocket(group, 61616, streamer);
    auto second = service->createSocket(group, 61616, viewer);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    auto peer = service->createSocket(false, 0, {});
    ASSERT_TRUE(peer);
    const std::vector<uint8_t> hello = Bytes("announce");
    ASSERT_TRUE(peer->send(Endpoint(group, 61616), hello.data(), hello.size()));
    auto a = streamer->waitFor(1);
    auto b = viewer->waitFor(1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].bytes, hello);
    EXPECT_EQ(b[0].bytes, hello);
    EXPECT_EQ(a[0].sender.port(), peer->localEndpoint().port());
    // A group socket's own announcement reaches the other one (and itself).
    ASSERT_TRUE(first->send(Endpoint(group, 61616), hello.data(), hello.size()));
    EXPECT_EQ(viewer->waitFor(2).size(), 2u);
  });
}

TEST(UDPEndpointConversion, RoundTripsAndRejectsOddLengths) {
  struct sockaddr_storage storage;
  int length = 0;
  for (const char* text : {"192.0.2.33", "::1", "fe80::1%1", "2001:db8::c000:221"}) {
    SCOPED_TRACE(text);
    Endpoint endpoint(make_address(text), 5000);
    basis::net::ToSockaddr(endpoint, &storage, &length);
    EXPECT_EQ(length, endpoint.address().is_v4() ? 16 : 28);
    EXPECT_EQ(basis::net::ToEndpoint(reinterpret_cast<sockaddr*>(&storage), length), endpoint);
  }
  Endpoint v4(make_address("10.1.2.3"), 80);
  basis::net::ToSockaddr(v4, &storage, &length);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port), 80);
  EXPECT_EQ(basis::net::ToEndpoint(reinterpret_cast<sockaddr*>(&storage), 28),
            Endpoint(make_address("0.0.0.0"), 0));
  EXPECT_EQ(basis::net::ToEndpoint(nullptr, 16), Endpoint(make_address("0.0.0.0"), 0));
}

}  // namespace
