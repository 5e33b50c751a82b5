#pragma once
// The NAT64 address mapping: an IPv4 address embedded in the last four bytes
// of an IPv6 address behind a 12-byte prefix (64:ff9b::/96 and the like).
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <utility>

namespace basis {

using NAT64Prefix = std::array<uint8_t, 12>;

// The IPv6 address made of `prefix` and the IPv4 `address` (scope 0).
// Throws boost::asio::ip::bad_address_cast when `address` is not IPv4.
boost::asio::ip::address SynthesizeNAT64Address(const NAT64Prefix& prefix,
                                                const boost::asio::ip::address& address);

// The embedded IPv4 address and the prefix of an IPv6 address.
// Throws boost::asio::ip::bad_address_cast when `address` is not IPv6.
std::pair<boost::asio::ip::address_v4, NAT64Prefix> SplitNAT64Address(
    const boost::asio::ip::address& address);

}  // namespace basis
