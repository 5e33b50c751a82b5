// The real gateway client: SSDP discovery and SOAP requests through miniupnpc.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "basis/log/Log.h"
#include "p2p/ThreadId.h"
#include "p2p/UpnpClient.h"

namespace p2p {
namespace {

class MiniUpnpClient : public UpnpClientInterface {
 public:
  bool discover(UpnpGatewayInfo* gateway) override {
    int error = 0;
    UPNPDev* devices = upnpDiscover(999, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) {
      // Most networks have no UPnP gateway: a state, not a fault.
      BASIS_LOG(basis::log::kInfo, "upnpDiscover doesn't find any UPNP devices");
      return false;
    }
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[40] = {};
    int result = UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress);
    freeUPNPDevlist(devices);
    if (result != 1) {
      // Results 2 and 3 fill the URL data too; it is released either way.
      if (result != 0) FreeUPNPUrls(&urls);
      return false;
    }
    lanAddress[sizeof lanAddress - 1] = 0;
    gateway->controlUrl = urls.controlURL ? urls.controlURL : "";
    gateway->serviceType = data.first.servicetype;
    gateway->lanAddress = lanAddress;
    BASIS_LOG(basis::log::kDebug, "Found UPNP gateway URL at {}. Thread ({})", gateway->controlUrl,
              CurrentThreadNumber());
    FreeUPNPUrls(&urls);
    return true;
  }

  int getSpecificPortMappingEntry(const UpnpGatewayInfo& gateway, const std::string& externalPort,
                                  const std::string& protocol, UpnpMappingEntry* entry) override {
    char client[40] = {};
    char port[6] = {};
    char description[80] = {};
    char enabled[4] = {};
    char lease[16] = {};
    int result = UPNP_GetSpecificPortMappingEntry(
        gateway.controlUrl.c_str(), gateway.serviceType.c_str(), externalPort.c_str(),
        protocol.c_str(), nullptr, client, port, description, enabled, lease);
    if (result == 0) {
      client[sizeof client - 1] = 0;
      port[sizeof port - 1] = 0;
      entry->internalClient = client;
      entry->internalPort = port;
    }
    return result;
  }

  int addPortMapping(const UpnpGatewayInfo& gateway, const std::string& externalPort,
                     const std::string& internalPort, const std::string& internalClient,
                     const std::string& description, const std::string& protocol) override {
    return UPNP_AddPortMapping(gateway.controlUrl.c_str(), gateway.serviceType.c_str(),
                               externalPort.c_str(), internalPort.c_str(), internalClient.c_str(),
                               description.c_str(), protocol.c_str(), "", nullptr);
  }

  int deletePortMapping(const UpnpGatewayInfo& gateway, const std::string& externalPort,
                        const std::string& protocol) override {
    return UPNP_DeletePortMapping(gateway.controlUrl.c_str(), gateway.serviceType.c_str(),
                                  externalPort.c_str(), protocol.c_str(), nullptr);
  }
};

}  // namespace

std::shared_ptr<UpnpClientInterface> MakeMiniUpnpClient() {
  return std::make_shared<MiniUpnpClient>();
}

}  // namespace p2p
