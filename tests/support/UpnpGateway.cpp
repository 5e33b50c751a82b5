#include "support/UpnpGateway.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace varno::test {
namespace {
const std::string kGatewayScript = std::string(VARNO_SOURCE_DIR) + "/tests/support/upnp-gateway.sh";

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}
}  // namespace

UpnpGateway::UpnpGateway() {
  // Interface names are at most 15 characters: "u<pid>-g".
  name_ = "u" + std::to_string(::getpid() % 10000000);
  client_ = name_ + "-cl";
  char dir[] = "/tmp/varno-upnp-XXXXXX";
  if (!::mkdtemp(dir)) return;
  dir_ = dir;
  ok_ = std::system((kGatewayScript + " up " + name_ + " " + dir_ + " >" + dir_ + "/setup.log 2>&1")
                        .c_str()) == 0;
}

UpnpGateway::~UpnpGateway() {
  if (dir_.empty()) return;
  std::system((kGatewayScript + " down " + name_ + " " + dir_ + " >/dev/null 2>&1").c_str());
  std::system(("rm -rf " + dir_).c_str());
}

std::string UpnpGateway::listMappings() const {
  return Capture("ip netns exec " + client_ + " upnpc -u " + kDescriptionUrl + " -l 2>&1");
}

int UpnpGateway::runInClient(const std::string& command) const {
  return std::system(("ip netns exec " + client_ + " " + command + " >/dev/null 2>&1").c_str());
}

}  // namespace varno::test
