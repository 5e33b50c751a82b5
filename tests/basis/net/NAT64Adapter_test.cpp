#include "basis/net/NAT64Adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "basis/net/UDPService.h"
#include "support/PrivateNetwork.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using basis::NAT64Prefix;
using basis::net::NAT64Adapter;
using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::udp::endpoint;

const NAT64Prefix kWellKnown = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

class RecordingSender : public basis::net::UDPSender {
 public:
  bool send(const Endpoint& destination, const uint8_t* data, size_t length) override {
    sent.push_back({destination, std::string(data, data + length)});
    return result;
  }
  std::vector<std::pair<Endpoint, std::string>> sent;
  bool result = true;
};

class DatagramRecorder : public basis::net::UDPReceiver {
 public:
  void onReceive(const Endpoint& sender, const uint8_t* data, size_t length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received.push_back({sender, std::string(data, data + length)});
    }
    changed_.notify_all();
  }
  std::vector<std::pair<Endpoint, std::string>> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return received.size() >= count; });
    return received;
  }
  std::vector<std::pair<Endpoint, std::string>> received;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

void Send(NAT64Adapter& adapter, const Endpoint& to, const std::string& text) {
  adapter.send(to, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
void Deliver(NAT64Adapter& adapter, const Endpoint& from, const std::string& text) {
  adapter.onReceive(from, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(NAT64Adapter, MapsIPv4DestinationsIntoThePrefix) {
  auto sender = std::make_shared<RecordingSender>();
  auto adapter = std::make_shared<NAT64Adapter>(sender, kWellKnown);
  Send(*adapter, Endpoint(make_address("192.0.2.33"), 5000), "a");
  // Already IPv6: unchanged, even inside the prefix, scope included.
  Send(*adapter, Endpoint(make_address("64:ff9b::c000:221"), 6000), "b");
  Send(*adapter, Endpoint(make_address("fe80::1%2"), 7000), "c");
  ASSERT_EQ(sender->sent.size(), 3u);
  EXPECT_EQ(sender->sent[0].first, Endpoint(make_address("64:ff9b::c000:221"), 5000));
  EXPECT_EQ(sender->sent[0].second, "a");
  EXPECT_EQ(sender->sent[1].first, Endpoint(make_address("64:ff9b::c000:221"), 6000));
  EXPECT_EQ(sender->sent[2].first, Endpoint(make_address("fe80::1%2"), 7000));
  EXPECT_EQ(sender->sent[2].first.address().to_v6().scope_id(), 2u);

  sender->result = false;
  EXPECT_FALSE(adapter->send(Endpoint(make_address("192.0.2.1"), 1), nullptr, 0));
}

TEST(NAT64Adapter, MapsEveryDestinationOfABatchInOrder) {
  auto sender = std::make_shared<RecordingSender>();
  auto adapter = std::make_shared<NAT64Adapter>(sender, kWellKnown);
  // More than the adapter's pieces of 32.
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back("d" + std::to_string(i));
  std::vector<basis::net::OutgoingDatagram> batch;
  for (int i = 0; i < 40; ++i) {
    const Endpoint to = i % 2 ? Endpoint(make_address("fe80::1%2"), uint16_t(7000 + i))
                              : Endpoint(make_address("192.0.2.33"), uint16_t(5000 + i));
    batch.push_back({to, reinterpret_cast<const uint8_t*>(texts[i].data()), texts[i].size()});
  }
  EXPECT_EQ(adapter->sendBatch(batch.data(), batch.size()), 40u);
  ASSERT_EQ(sender->sent.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const Endpoint expected = i % 2
                                  ? Endpoint(make_address("fe80::1%2"), uint16_t(7000 + i))
                                  : Endpoint(make_address("64:ff9b::c000:221"), uint16_t(5000 + i));
    EXPECT_EQ(sender->sent[i].first, expected);
    EXPECT_EQ(sender->sent[i].second, texts[i]);
  }
  sender->result = false;
  EXPECT_EQ(adapter->sendBatch(batch.data(), 3), 0u);
}

TEST(NAT64Adapter, MapsSendersInsideThePrefixBackToIPv4) {
  auto sender = std::make_shared<RecordingSender>();
  auto adapter = std::make_shared<NAT64Adapter>(sender, kWellKnown);
  auto receiver = std::make_shared<DatagramRecorder>();

  Deliver(*adapter, Endpoint(make_address("64:ff9b::c000:221"), 5000), "before");
  EXPECT_TRUE(receiver->received.empty());  // no receiver yet: dropped

  adapter->setReceiver(receiver);
  Deliver(*adapter, Endpoint(make_address("64:ff9b::c000:221"), 5000), "in");
  Deliver(*adapter, Endpoint(make_address("2001:db8::c000:221"), 5001), "outside");
  Deliver(*adapter, Endpoint(make_address("64:ff9b:0:0:0:1:c000:221"), 5002), "near miss");
  Deliver(*adapter, Endpoint(make_address("198.51.100.7"), 5003), "v4");
  ASSERT_EQ(receiver->received.size(), 4u);
  EXPECT_EQ(receiver->received[0].first, Endpoint(make_address("192.0.2.33"), 5000));
  EXPECT_EQ(receiver->received[0].second, "in");
  EXPECT_EQ(receiver->received[1].first, Endpoint(make_address("2001:db8::c000:221"), 5001));
  EXPECT_EQ(receiver->received[2].first, Endpoint(make_address("64:ff9b::1:c000:221"), 5002));
  EXPECT_EQ(receiver->received[3].first, Endpoint(make_address("198.51.100.7"), 5003));

  receiver.reset();  // gone: dropped silently
  Deliver(*adapter, Endpoint(make_address("64:ff9b::c000:221"), 5000), "after");
}

// Through a real IPv6 socket: with the all-zero prefix the IPv4 address
// 0.0.0.1 maps to ::1, so an IPv4-speaking peer reaches a loopback IPv6 socket
// and sees the answer come back from the IPv4 address.
TEST(NAT64Adapter, RoundTripThroughARealIPv6Socket) {
  auto service = std::make_shared<basis::net::UDPService>();
  const NAT64Prefix zero{};
  auto echoReceiver = std::make_shared<DatagramRecorder>();
  auto far = service->createSocket(true, 0, echoReceiver, "::1");
  ASSERT_TRUE(far);
  auto socket = service->createSocket(true, 0, {});
  ASSERT_TRUE(socket);
  auto adapter = std::make_shared<NAT64Adapter>(socket, zero);
  socket->setReceiver(adapter);
  auto peer = std::make_shared<DatagramRecorder>();
  adapter->setReceiver(peer);

  const Endpoint farAsIPv4(make_address("0.0.0.1"), far->localEndpoint().port());
  Send(*adapter, farAsIPv4, "ping");
  auto atFar = echoReceiver->waitFor(1);
  ASSERT_EQ(atFar.size(), 1u);
  EXPECT_EQ(atFar[0].second, "ping");
  EXPECT_EQ(atFar[0].first.address(), make_address("::1"));

  // A batch goes through the socket's own batch path.
  const std::string one = "one", two = "two";
  const basis::net::OutgoingDatagram batch[] = {
      {farAsIPv4, reinterpret_cast<const uint8_t*>(one.data()), one.size()},
      {farAsIPv4, reinterpret_cast<const uint8_t*>(two.data()), two.size()}};
  EXPECT_EQ(adapter->sendBatch(batch, 2), 2u);
  atFar = echoReceiver->waitFor(3);
  ASSERT_EQ(atFar.size(), 3u);
  EXPECT_EQ(atFar[1].second, "one");
  EXPECT_EQ(atFar[2].second, "two");

  const std::string pong = "pong";
  ASSERT_TRUE(far->send(atFar[0].first, reinterpret_cast<const uint8_t*>(pong.data()), 4));
  auto atPeer = peer->waitFor(1);
  ASSERT_EQ(atPeer.size(), 1u);
  EXPECT_EQ(atPeer[0].first, farAsIPv4);
  EXPECT_EQ(atPeer[0].second, "pong");
  socket->setReceiver({});
}

TEST(NAT64Adapter, DiscoversThePrefixFromTheWellKnownName) {
  // No DNS64 here: nothing found.
  varno::test::RunInPrivateNetwork(
      [] { EXPECT_FALSE(basis::net::DiscoverNAT64Prefix().has_value()); });

  // A hosts file that names an IPv6 address for the well-known name stands in
  // for a DNS64 server.
  varno::test::TempDir dir("varno-hosts");
  ASSERT_TRUE(dir.ok());
  const std::string hosts = dir.file("hosts");
  std::ofstream(hosts) << "2001:db8:1:2:3:4:c000:aa ipv4only.arpa\n";
  varno::test::RunInPrivateNetwork(
      [] {
        auto prefix = basis::net::DiscoverNAT64Prefix();
        ASSERT_TRUE(prefix.has_value());
        const NAT64Prefix expected = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4};
        EXPECT_EQ(*prefix, expected);
      },
      120, hosts);
}

}  // namespace
