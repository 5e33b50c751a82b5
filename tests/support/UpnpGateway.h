#pragma once
// A real UPnP Internet gateway (miniupnpd) in a namespace of its own, joined
// to a client namespace by veth; see upnp-gateway.sh. Code under test runs in
// the client namespace through RunInNamedNetwork(clientNamespace(), ...).
#include <string>

namespace varno::test {

class UpnpGateway {
 public:
  UpnpGateway();  // starts it; check ok()
  ~UpnpGateway();
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  bool ok() const { return ok_; }
  const std::string& clientNamespace() const { return client_; }
  static constexpr const char* kClientAddress = "10.231.0.2";
  // The gateway's root description: `upnpc -u` with it skips the discovery,
  // whose short answer window a loaded machine can miss.
  static constexpr const char* kDescriptionUrl = "http://10.231.0.1:5000/rootDesc.xml";

  // `upnpc -l` run in the client namespace: the gateway's own list.
  std::string listMappings() const;
  // Runs a shell command in the client namespace; returns its exit status.
  int runInClient(const std::string& command) const;

 private:
  std::string name_, client_, dir_;
  bool ok_ = false;
};

}  // namespace varno::test
