// A member behind a NAT that maps every destination apart (Linux
// masquerading with a random port per mapping, see tests/support/edm-nat.sh)
// is found by a searcher only through another member's peer list, and
// uploads to it: varno-tracker, a varno-swarmnode source, the member and the
// searcher, each a process in a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "swarm/support/ToolOutput.h"

namespace {

using namespace std::chrono_literals;
using Child = varno::test::ChildProcess;

const std::string kNatScript = std::string(VARNO_SOURCE_DIR) + "/tests/support/edm-nat.sh";

// The four namespaces of edm-nat.sh, made for the test's life.
class NatNetwork {
 public:
  NatNetwork() : name_("e" + std::to_string(::getpid() % 10000000)) {
    ok_ = varno::test::RunCommand(kNatScript + " up " + name_).exitCode == 0;
  }
  ~NatNetwork() { varno::test::RunCommand(kNatScript + " down " + name_); }
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;
  bool ok() const { return ok_; }
  // `argv` run in the namespace `host` (pub, a, gw or in).
  std::vector<std::string> in(const std::string& host, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/bin/ip", "netns", "exec", name_ + "-" + host});
    return argv;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The position of the first line of `log` holding `needle`; npos when none.
size_t FirstLine(const std::string& log, const std::string& needle) { return log.find(needle); }

// The member joins first and gets the stream from the source, which lists
// it at the mapping it sees. The searcher, on its own host, learns the
// member from the source's list: its Ping to that mapping does not pass the
// NAT, the source relays one the other way, and the member's Pong comes from
// a new mapping announcing the one the tracker sees. The searcher takes the
// member for the member's club (a viewer is preferred to the source there),
// and the member uploads the club to it through the NAT. It does so before
// the two have any other connection: once the member downloads a club from
// the searcher, the searcher can reach the member at that connection's
// mapping anyway.
TEST(SwarmToolsNatTest, AMemberBehindANatThatMapsEveryDestinationApartUploadsToASearcher) {
  VARNO_REQUIRE_NETWORKS();
  NatNetwork net;
  ASSERT_TRUE(net.ok()) << "the namespaces could not be made";
  varno::test::TempDir dir("varno-swarm-nat");
  ASSERT_TRUE(dir.ok());
  const std::string trackerAt = "10.233.0.1:7000";
  // Every viewer gets the source in its list, so that the searcher learns
  // the member from the source's peer list.
  Child tracker(net.in("pub", {VARNO_TRACKER_BIN, "--bind", trackerAt, "--seconds", "300",
                               "--source-listed", "all"}),
                dir.path() + "/tracker.out");
  ASSERT_TRUE(varno::test::WaitForLine(tracker, "listening on ", nullptr, 30s));
  Child source(net.in("pub", {VARNO_SWARMNODE_BIN, "source", "--tracker", trackerAt, "--seed",
                              std::string(64, '5'), "--seconds", "300", "--kbps", "400", "--ports",
                              "40000-40000"}),
               dir.path() + "/source.out");
  std::string keys;
  ASSERT_TRUE(varno::test::WaitForLine(source, "public_key", &keys, 30s));
  const std::string key = keys.substr(keys.find("\"public_key\":\"") + 14, 64);
  auto viewer = [&](const std::string& host, const std::string& port) {
    return net.in(host, {VARNO_SWARMNODE_BIN, "viewer", "--tracker", trackerAt, "--key", key,
                         "--seconds", "300", "--ports", port + "-" + port, "--verbose"});
  };
  const std::string memberLog = dir.path() + "/member.err",
                    searcherLog = dir.path() + "/searcher.err";
  Child member(viewer("in", "41000"), dir.path() + "/member.out", memberLog);
  ASSERT_TRUE(varno::test::WaitForLines(member, "\"seq\"", 50, 90s))
      << "the member behind the NAT delivered nothing";
  Child searcher(viewer("a", "42000"), dir.path() + "/searcher.out", searcherLog);
  ASSERT_TRUE(varno::test::WaitForLines(searcher, "\"seq\"", 50, 90s))
      << "the searcher delivered nothing";

  // The member's upload to the searcher, as its log names it.
  const std::string upload = "adding upload for 10.233.0.2:42000";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (FileText(memberLog).find(upload) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_NE(FileText(memberLog).find(upload), std::string::npos)
      << "the member never uploaded to the searcher; see " << dir.path();
  // The searcher's log: its first download from the member's address comes
  // before any upload of its own to the member.
  const std::string log = FileText(searcherLog);
  const size_t download = FirstLine(log, " download for 10.233.0.3:");
  ASSERT_NE(download, std::string::npos) << "the searcher never downloaded from the member";
  EXPECT_LT(download, FirstLine(log, "adding upload for 10.233.0.3:"))
      << "the searcher found the member only through a connection the member made";
  const size_t delivered = varno::test::CountLinesWith(searcher, "\"seq\"");
  EXPECT_TRUE(varno::test::WaitForLines(searcher, "\"seq\"", delivered + 100, 60s))
      << "the searcher stopped delivering";
}

}  // namespace
