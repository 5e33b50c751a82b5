#include "basis/NAT64Address.h"

#include <algorithm>

namespace basis {

boost::asio::ip::address SynthesizeNAT64Address(const NAT64Prefix& prefix,
                                                const boost::asio::ip::address& address) {
  const auto v4 = address.to_v4().to_bytes();
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
  return boost::asio::ip::address_v6(bytes, 0);
}

std::pair<boost::asio::ip::address_v4, NAT64Prefix> SplitNAT64Address(
    const boost::asio::ip::address& address) {
  const auto bytes = address.to_v6().to_bytes();
  NAT64Prefix prefix{};
  std::copy(bytes.begin(), bytes.begin() + 12, prefix.begin());
  boost::asio::ip::address_v4::bytes_type v4{};
  std::copy(bytes.begin() + 12, bytes.end(), v4.begin());
  return {boost::asio::ip::address_v4(v4), prefix};
}

}  // namespace basis
