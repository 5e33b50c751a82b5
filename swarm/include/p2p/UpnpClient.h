#pragma once
// The UPnP requests the port forwarder makes of the Internet gateway. The
// forwarder talks to the gateway only through this interface, so tests can
// put a scripted gateway in its place; MiniUpnpClient is the real one.
#include <memory>
#include <string>

namespace p2p {

// What one forwarder job learns of the gateway; nothing is kept between jobs.
struct UpnpGatewayInfo {
  std::string controlUrl;   // control URL of the gateway
  std::string serviceType;  // service type of its first WAN connection service
  std::string lanAddress;   // this machine's address facing the gateway
};

// An existing mapping of an external port, as the gateway reports it.
struct UpnpMappingEntry {
  std::string internalClient;
  std::string internalPort;  // decimal text
};

class UpnpClientInterface {
 public:
  virtual ~UpnpClientInterface() = default;
  // Finds a valid, connected Internet gateway device. Logs what went wrong
  // itself and returns false when there is none.
  virtual bool discover(UpnpGatewayInfo* gateway) = 0;
  // Asks which mapping holds `externalPort`; returns the UPnP result (0 on
  // success) and fills `entry` on success.
  virtual int getSpecificPortMappingEntry(const UpnpGatewayInfo& gateway,
                                          const std::string& externalPort,
                                          const std::string& protocol, UpnpMappingEntry* entry) = 0;
  // Returns 0 on success, otherwise the UPnP error code.
  virtual int addPortMapping(const UpnpGatewayInfo& gateway, const std::string& externalPort,
                             const std::string& internalPort, const std::string& internalClient,
                             const std::string& description, const std::string& protocol) = 0;
  // Returns 0 on success, otherwise the UPnP error code.
  virtual int deletePortMapping(const UpnpGatewayInfo& gateway, const std::string& externalPort,
                                const std::string& protocol) = 0;
};

// The gateway found by SSDP discovery on the local network, through miniupnpc.
std::shared_ptr<UpnpClientInterface> MakeMiniUpnpClient();

}  // namespace p2p
