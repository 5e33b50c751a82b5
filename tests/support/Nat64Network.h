#pragma once
// A real NAT64 translator (tayga, well-known prefix 64:ff9b::/96) in a
// namespace of its own; see nat64-translator.sh. Code under test runs there
// through RunInNamedNetwork(name(), body, timeout, hostsFile()), where
// "ipv4only.arpa" resolves to 64:ff9b::c000:aa and 64:ff9b::c000:ab.
#include <string>

namespace varno::test {

class Nat64Network {
 public:
  Nat64Network();  // starts it; check ok()
  ~Nat64Network();
  Nat64Network(const Nat64Network&) = delete;
  Nat64Network& operator=(const Nat64Network&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string hostsFile() const { return dir_ + "/hosts"; }
  // The IPv4-only host inside the namespace, and the IPv6-only host.
  static constexpr const char* kIPv4Host = "11.0.0.1";
  static constexpr const char* kIPv6Host = "fd00::2";

 private:
  std::string name_, dir_;
  bool ok_ = false;
};

}  // namespace varno::test
