#pragma once
// Address helpers: the local outbound address, private IPv4 ranges, name
// resolution into addresses and endpoints, and a graceful close of a plain
// socket. Every function is synchronous and may be called from any thread;
// resolution blocks for the whole system lookup.
#include <sys/time.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace basis::net {

// The local address the default route of the family would use, found by
// connecting a UDP socket to a public resolver address (nothing is sent).
// The family's loopback address (127.0.0.1 or ::1) when there is no route.
boost::asio::ip::address LocalOutboundAddress(bool ipv6);

// True for 127.0.0.1 (only that address of 127/8), 10/8, 172.16/12 and
// 192.168/16; false for every other address, IPv6 included.
bool IsPrivateIPv4(const boost::asio::ip::address& address);

// Every address of `host` (families with a configured address only), in the
// resolver's order; empty when it does not resolve.
std::vector<boost::asio::ip::address> ResolveAddresses(const std::string& host);

// The addresses of `host` of one family.
std::vector<boost::asio::ip::address> ResolveHost(const std::string& host, bool ipv6);

// "host" or "host:port" (an IPv6 literal is split at its first colon, so it
// cannot be used) resolved to one IPv4 endpoint picked at random. Empty when
// the port is 0 (including a port text that is empty or not a number) or
// nothing resolves.
std::optional<boost::asio::ip::udp::endpoint> ResolveEndpoint(const std::string& text,
                                                              uint16_t defaultPort);

// As ResolveEndpoint, with addresses of any family.
std::optional<boost::asio::ip::udp::endpoint> ResolveAnyEndpoint(const std::string& text,
                                                                 uint16_t defaultPort);

// Shuts down the sending side, waits up to 1 s for the peer (readable or
// closed), then closes the socket. Returns the close's result, 0 on success.
int GracefulClose(int socket);

// Microseconds as a timeval (both parts truncated toward zero).
timeval ToTimeval(int64_t microseconds);

}  // namespace basis::net
