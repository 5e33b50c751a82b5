// The web server over real loopback connections: curl walking the check
// matrix, and accepting again after descriptors ran out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "WebuiHarness.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

using webui_test::Harness;

// Sends `request` on a fresh connection to the port and reads until the
// server closes (up to 30 s).
std::string ServerExchange(uint16_t port, const std::string& request, int fd = -1) {
  if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, std::size_t(n));
    }
  }
  ::close(fd);
  return answer;
}

// How many of this process's descriptors are sockets.
size_t OpenSockets() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    n += !error && target.string().rfind("socket:", 0) == 0;
  }
  return n;
}

TEST(WebuiServerTest, CurlWalksTheCheckMatrix) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"))
      << "curl is not installed (scripts/setup.sh installs it)";
  varno::test::ScopedRecordingLogger log(basis::log::kError);
  Harness h;
  h.run();
  varno::test::TempDir work("webui-curl");
  const auto result =
      varno::test::RunCommand("bash " WEBUI_TEST_SCRIPTS "/check_matrix.sh " +
                              std::to_string(h.port()) + " " + h.token() + " " + work.path());
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // The over-limit requests were read errors, logged.
  EXPECT_TRUE(
      log->contains("Error in webui::on_read, error: header limit exceeded", basis::log::kError));
  EXPECT_TRUE(
      log->contains("Error in webui::on_read, error: body limit exceeded", basis::log::kError));
  // The body at the limit reached the store.
  EXPECT_EQ(h.db->read_ui_store("big").data.size(), 1048576u);
  EXPECT_TRUE(h.db->read_ui_store("big2").data.empty());
}

TEST(WebuiServerTest, AnswerIsReadWholeBeforeTheConnectionCloses) {
  Harness h;
  h.run();
  const std::string answer = ServerExchange(h.port(), h.request("GET", "/api/status"));
  const auto a = webui_test::ParseAnswer(answer);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n    \"status\": \"ok\"\n}\n");
}

TEST(WebuiServerTest, AcceptingResumesAfterDescriptorsRunOut) {
  varno::test::ScopedRecordingLogger log(basis::log::kError);
  Harness h;
  h.run();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const uint16_t port = h.port();
  const std::string request = h.request("GET", "/api/status");

  // The sanitizers check each polymorphic type once, and the first check
  // needs a descriptor: make those checks now, with the calls the server
  // and this test make while none is left.
  BASIS_LOG(basis::log::kError, "before: {}",
            boost::system::error_code(EMFILE, boost::system::system_category()).message());
  ASSERT_EQ(log->count("before: Too many open files"), 1u);
  const size_t socketsBefore = OpenSockets();
  ASSERT_EQ(webui_test::ParseAnswer(ServerExchange(port, request)).status, 200);
  // The server may close its end of that connection a little after the
  // answer arrived; a descriptor freed then would let the accept below
  // succeed before it failed.
  ASSERT_TRUE(varno::test::WaitFor([&] { return OpenSockets() <= socketsBefore; }));

  // Lower the descriptor limit a little above what is open, then take every
  // descriptor left.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit lowered = saved;
  lowered.rlim_cur = rlim_t(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The client thread exists before the descriptors run out (making a
  // thread may need one); it connects when told.
  // It ends only once descriptors are back: a thread's end runs the
  // sanitizers' first check of its type, which needs descriptors.
  std::atomic<bool> go{false};
  std::atomic<bool> restored{false};
  std::string answer;
  std::thread exchange([&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    answer = ServerExchange(port, request, client);
    while (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The fillers copy a descriptor of our own: standard input may be closed.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  std::vector<int> fillers{null};
  for (int fd; (fd = ::dup(null)) >= 0;) fillers.push_back(fd);

  // The connection completes in the kernel's queue; the server's accept
  // fails for want of a descriptor, again after every pause.
  go = true;
  const bool failed =
      varno::test::WaitFor([&] { return log->count("Error in webui::on_accept, error:") >= 2; });

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  restored = true;
  exchange.join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(log->contains("Error in webui::on_accept, error: Too many open files"));
  EXPECT_EQ(webui_test::ParseAnswer(answer).status, 200) << answer;
  // And new connections are accepted as before.
  EXPECT_EQ(
      webui_test::ParseAnswer(ServerExchange(h.port(), h.request("GET", "/api/status"))).status,
      200);
}

// The shutdown's cancelled accept is no fault: it is logged at DEBUG, and no
// ERROR line comes of it.
TEST(WebuiServerTest, StopAcceptingEndsAcceptingForGood) {
  varno::test::ScopedRecordingLogger log(basis::log::kDebug);
  Harness h;
  h.run();
  const uint16_t port = h.port();
  EXPECT_EQ(webui_test::ParseAnswer(ServerExchange(port, h.request("GET", "/api/status"))).status,
            200);
  boost::asio::post(h.io, [&] { h.server->stop_accepting(); });
  EXPECT_TRUE(varno::test::WaitFor(
      [&] { return log->contains("webui: accepting ended", basis::log::kDebug); }));
  EXPECT_TRUE(ServerExchange(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").empty());
  EXPECT_FALSE(log->contains("", basis::log::kError));
}

}  // namespace

namespace {

TEST(WebuiServerTest, ConcurrentClientsAreAllAnswered) {
  Harness h;
  h.run();
  constexpr int kThreads = 4;
  constexpr int kRequests = 20;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  const uint16_t port = h.port();
  const Harness& server = h;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        const auto put = webui_test::ParseAnswer(
            ServerExchange(port, server.request("PUT", "/api/store/" + key, server.auth(), key)));
        const auto get = webui_test::ParseAnswer(
            ServerExchange(port, server.request("GET", "/api/store/" + key)));
        if (put.status == 200 && get.status == 200 && get.body == key) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  EXPECT_EQ(h.db->read_ui_store("k3-19").data, "k3-19");
}

}  // namespace

namespace {

TEST(WebuiServerTest, ConstructionFailureNamesTheStep) {
  // In a network namespace whose loopback interface has lost 127.0.0.1,
  // that address cannot be bound.
  varno::test::RunInPrivateNetwork([] {
    ASSERT_EQ(varno::test::RunCommand("ip addr del 127.0.0.1/8 dev lo").exitCode, 0);
    boost::asio::io_context io;
    std::string what;
    try {
      webui server(io, "/nonexistent", nullptr, nullptr, nullptr, {}, false, "", "",
                   "varno.localhost");
    } catch (const boost::system::system_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what.rfind("bind: ", 0), 0u) << what;
  });
}

}  // namespace
