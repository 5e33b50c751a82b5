#include "basis/net/Address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <string>

#include "support/PrivateNetwork.h"
#include "support/TempDir.h"
#include "support/LoopbackSockets.h"

namespace {

using varno::test::TcpPair;

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::udp::endpoint;

TEST(IsPrivateIPv4, Table) {
  struct Case {
    const char* address;
    bool isPrivate;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.0.0.2", false},
      {"127.255.255.255", false}, {"10.0.0.0", true},
      {"10.255.255.255", true},   {"11.0.0.0", false},
      {"9.255.255.255", false},   {"172.15.255.255", false},
      {"172.16.0.0", true},       {"172.31.255.255", true},
      {"172.32.0.0", false},      {"192.168.0.0", true},
      {"192.168.255.255", true},  {"192.169.0.0", false},
      {"192.167.255.255", false}, {"169.254.1.1", false},
      {"8.8.8.8", false},         {"0.0.0.0", false},
      {"255.255.255.255", false}, {"::1", false},
      {"fd00::1", false},         {"::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(basis::net::IsPrivateIPv4(make_address(c.address)), c.isPrivate) << c.address;
  }
}

TEST(ResolveEndpoint, PortsAndDefaults) {
  using basis::net::ResolveEndpoint;
  EXPECT_EQ(ResolveEndpoint("127.0.0.1:8080", 3004), Endpoint(make_address("127.0.0.1"), 8080));
  EXPECT_EQ(ResolveEndpoint("127.0.0.1", 3004), Endpoint(make_address("127.0.0.1"), 3004));
  EXPECT_EQ(ResolveEndpoint("localhost:99", 0), Endpoint(make_address("127.0.0.1"), 99));
  // 70000 keeps its low 16 bits.
  EXPECT_EQ(ResolveEndpoint("127.0.0.1:70000", 1), Endpoint(make_address("127.0.0.1"), 4464));
  for (const char* text :
       {"127.0.0.1:0", "127.0.0.1:", "127.0.0.1:abc", "no-such-host.invalid:80", "", "::1"}) {
    EXPECT_FALSE(ResolveEndpoint(text, 3004).has_value()) << text;
  }
  EXPECT_FALSE(ResolveEndpoint("127.0.0.1", 0).has_value());
  EXPECT_EQ(basis::net::ResolveAnyEndpoint("127.0.0.1:5", 0),
            Endpoint(make_address("127.0.0.1"), 5));
}

TEST(ResolveHost, FiltersByFamily) {
  auto v4 = basis::net::ResolveHost("127.0.0.1", false);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0], make_address("127.0.0.1"));
  EXPECT_TRUE(basis::net::ResolveHost("127.0.0.1", true).empty());
  EXPECT_TRUE(basis::net::ResolveAddresses("no-such-host.invalid").empty());
}

// In a private network with a hosts file of our own: a name with only an IPv6
// address gives no IPv4 endpoint but is found by ResolveAnyEndpoint; a name
// with several addresses gives one of them; without routes the outbound
// address is the loopback address of the family.
TEST(ResolveEndpoint, NamesInAPrivateNetwork) {
  varno::test::TempDir dir("varno-hosts");
  ASSERT_TRUE(dir.ok());
  const std::string hosts = dir.file("hosts");
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 six-only.test\n"
                          "127.0.0.5 many.test\n127.0.0.6 many.test\n127.0.0.7 many.test\n";
  varno::test::RunInPrivateNetwork(
      [] {
        EXPECT_EQ(basis::net::LocalOutboundAddress(false), make_address("127.0.0.1"));
        EXPECT_EQ(basis::net::LocalOutboundAddress(true), make_address("::1"));
        EXPECT_FALSE(basis::net::ResolveEndpoint("six-only.test:7", 0).has_value());
        auto any = basis::net::ResolveAnyEndpoint("six-only.test:7", 0);
        ASSERT_TRUE(any.has_value());
        EXPECT_EQ(*any, Endpoint(make_address("::1"), 7));
        for (int i = 0; i < 20; ++i) {
          auto one = basis::net::ResolveEndpoint("many.test", 9);
          ASSERT_TRUE(one.has_value());
          const auto value = one->address().to_v4().to_uint();
          EXPECT_TRUE(value >= 0x7F000005u && value <= 0x7F000007u) << one->address();
        }
      },
      120, hosts);
}

TEST(LocalOutboundAddress, GivesAnAddressOfTheFamily) {
  EXPECT_TRUE(basis::net::LocalOutboundAddress(false).is_v4());
  EXPECT_TRUE(basis::net::LocalOutboundAddress(true).is_v6());
}

TEST(ToTimeval, SplitsAndTruncatesTowardZero) {
  struct Case {
    int64_t micros;
    long seconds;
    long rest;
  };
  for (const Case& c : {Case{1'000'000, 1, 0}, Case{1'500'001, 1, 500'001},
                        Case{999'999, 0, 999'999}, Case{0, 0, 0}, Case{-1'500'000, -1, -500'000}}) {
    const timeval value = basis::net::ToTimeval(c.micros);
    EXPECT_EQ(value.tv_sec, c.seconds) << c.micros;
    EXPECT_EQ(value.tv_usec, c.rest) << c.micros;
  }
}

// A connected pair of TCP sockets on loopback.
TEST(GracefulClose, WaitsAboutASecondForASilentPeerAndNotForAClosedOne) {
  int client = -1, server = -1;
  TcpPair(&client, &server);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(basis::net::GracefulClose(server), 0);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);  // generous for a loaded machine
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // the peer saw the orderly close
  ::close(client);

  // A closed peer ends the wait at once. A loaded machine can hold this
  // thread up for longer than the bound, so a slow close is tried again; one
  // that always waits for the second never gets under it.
  bool quick = false;
  for (int attempt = 0; attempt < 5 && !quick; ++attempt) {
    TcpPair(&client, &server);
    ::close(client);
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(basis::net::GracefulClose(server), 0);
    quick = std::chrono::steady_clock::now() - began < 900ms;
  }
  EXPECT_TRUE(quick);
}

}  // namespace
