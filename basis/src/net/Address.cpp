#include "basis/net/Address.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <random>

#include "basis/Text.h"
#include "basis/log/Log.h"
#include "basis/net/Socket.h"

namespace basis::net {

namespace ip = boost::asio::ip;

namespace {

// Public resolvers that the default route leads to; nothing is ever sent there.
constexpr const char* kProbeIPv4 = "8.8.8.8";
constexpr const char* kProbeIPv6 = "2001:4860:4860::8888";

std::optional<ip::udp::endpoint> PickEndpoint(const std::string& text, uint16_t defaultPort,
                                              bool ipv4Only) {
  const auto [host, port] = SplitHostPort(text, defaultPort);
  if (port == 0) return std::nullopt;
  std::vector<ip::address> candidates;
  for (const ip::address& address : ResolveAddresses(host)) {
    if (!ipv4Only || address.is_v4()) candidates.push_back(address);
  }
  if (candidates.empty()) return std::nullopt;
  std::mt19937 random(static_cast<uint32_t>(log::NowTicks()));
  std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
  return ip::udp::endpoint(candidates[pick(random)], port);
}

}  // namespace

ip::address LocalOutboundAddress(bool ipv6) {
  const ip::address loopback =
      ipv6 ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v4::loopback());
  boost::system::error_code error;
  ip::address probe = ip::make_address_v6(ipv6 ? kProbeIPv6 : kProbeIPv4, error);
  if (error) probe = ip::make_address_v4(ipv6 ? kProbeIPv6 : kProbeIPv4, error);
  if (error) return loopback;
  boost::asio::io_context context;
  ip::udp::socket socket(context);
  socket.open(probe.is_v6() ? ip::udp::v6() : ip::udp::v4(), error);
  if (error) return loopback;
  SetCloseOnExec(socket.native_handle());
  socket.connect(ip::udp::endpoint(probe, 9), error);
  if (error) return loopback;
  const ip::udp::endpoint local = socket.local_endpoint(error);
  if (error) return loopback;
  return local.address();
}

bool IsPrivateIPv4(const ip::address& address) {
  if (!address.is_v4()) return false;
  const uint32_t value = address.to_v4().to_uint();
  return value == 0x7F000001u                      // 127.0.0.1
         || (value & 0xFF000000u) == 0x0A000000u   // 10.0.0.0/8
         || (value & 0xFFF00000u) == 0xAC100000u   // 172.16.0.0/12
         || (value & 0xFFFF0000u) == 0xC0A80000u;  // 192.168.0.0/16
}

std::vector<ip::address> ResolveAddresses(const std::string& host) {
  std::vector<ip::address> addresses;
  boost::asio::io_context context;
  ip::udp::resolver resolver(context);
  boost::system::error_code error;
  const auto results = resolver.resolve(host, "", ip::udp::resolver::address_configured, error);
  if (error) return addresses;
  for (const auto& result : results) addresses.push_back(result.endpoint().address());
  return addresses;
}

std::vector<ip::address> ResolveHost(const std::string& host, bool ipv6) {
  std::vector<ip::address> addresses;
  for (const ip::address& address : ResolveAddresses(host)) {
    if (address.is_v6() == ipv6) addresses.push_back(address);
  }
  return addresses;
}

std::optional<ip::udp::endpoint> ResolveEndpoint(const std::string& text, uint16_t defaultPort) {
  return PickEndpoint(text, defaultPort, true);
}

std::optional<ip::udp::endpoint> ResolveAnyEndpoint(const std::string& text, uint16_t defaultPort) {
  return PickEndpoint(text, defaultPort, false);
}

int GracefulClose(int socket) {
  ::shutdown(socket, SHUT_WR);
  const timeval wait = ToTimeval(1'000'000);
  pollfd entry{socket, POLLIN, 0};
  const int milliseconds = static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
  if (::poll(&entry, 1, milliseconds) > 0) {
    char none;
    (void)::recv(socket, &none, 0, 0);
  }
  return ::close(socket);
}

timeval ToTimeval(int64_t microseconds) {
  timeval value;
  value.tv_sec = static_cast<int32_t>(microseconds / 1'000'000);
  value.tv_usec = static_cast<int32_t>(microseconds % 1'000'000);
  return value;
}

}  // namespace basis::net
