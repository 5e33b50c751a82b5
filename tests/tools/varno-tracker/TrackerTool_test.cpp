// varno-tracker as a user runs it, with its message log: hostile datagrams
// must not end it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/Messages.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;

// A JoinSwarm of protocol version 17 whose dictionary holds one string entry
// with the key bytes given and an 8-bit value.
std::vector<uint8_t> TrackerToolJoin(const std::string& key, uint8_t tokenByte) {
  std::vector<uint8_t> d{0, 0, 0, 0, 17};
  d.insert(d.end(), 16, tokenByte);  // token
  d.insert(d.end(), 16, 0);          // cookie
  d.insert(d.end(), 32, 2);          // swarm id
  d.push_back('s');
  d.push_back(uint8_t(key.size()));
  d.insert(d.end(), key.begin(), key.end());
  d.push_back('h');
  d.push_back(1);
  d.push_back(0xFF);
  return d;
}

TEST(TrackerTool, AKeyThatIsNotUtf8IsLoggedAndTheTrackerKeepsAnswering) {
  varno::test::TempDir dir("varno-tracker-tool");
  ASSERT_TRUE(dir.ok());
  varno::test::ChildProcess tracker({VARNO_TRACKER_BIN, "--bind", "127.0.0.1:0", "--seconds", "120",
                                     "--log", dir.file("log.jsonl")},
                                    dir.file("out"));
  ASSERT_TRUE(tracker.started());
  ASSERT_TRUE(varno::test::WaitFor(
      [&] {
        return tracker.output().find('\n', tracker.output().find("listening on ")) !=
               std::string::npos;
      },
      30s));
  // "listening on 127.0.0.1:PORT"
  const std::string output = tracker.output();
  const size_t at = output.find("listening on ");
  const std::string line = output.substr(at, output.find('\n', at) - at);
  const uint16_t port = uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto answered = [&](const std::vector<uint8_t>& datagram) {
    // Up to 30 tries a second apart: a loaded machine may be slow to answer.
    for (int attempt = 0; attempt < 30; ++attempt) {
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      uint8_t reply[2048];
      if (::recv(fd, reply, sizeof reply, 0) > 0 && reply[0] == p2p::kJoinSwarmResponse)
        return true;
    }
    return false;
  };
  // The key bytes C3 28 are not UTF-8.
  ::sendto(fd, TrackerToolJoin(std::string("\xc3\x28", 2), 1).data(), 76, 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(answered(TrackerToolJoin("abc", 3)));
  ::close(fd);

  std::ifstream log(dir.file("log.jsonl"));
  bool sawHexKey = false;
  for (std::string line; std::getline(log, line);) {
    auto j = nlohmann::json::parse(line);  // every line is valid JSON
    sawHexKey = sawHexKey || j["dictionary"].contains("hex:c328");
  }
  EXPECT_TRUE(sawHexKey);
  tracker.signal(SIGTERM);
  EXPECT_EQ(tracker.wait(30s), 0);
}

}  // namespace
