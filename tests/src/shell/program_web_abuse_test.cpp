// The program's web server under abuse, met as a user meets it: the program
// `varno` runs in a private network namespace (its page folder a copy of the
// built one) and is driven with real sockets, curl, headless Chromium and the
// sqlite3 tool.
//   - a FIFO in the page folder, or named like the page archive, is answered
//     "Not Found" at once, and SIGTERM still ends the program;
//   - pages of the same site on another port cannot use the GET routes with
//     effects, while the program's own page can; odd Sec-Fetch-Site and Host
//     headers are refused;
//   - under a descriptor limit of 1,024, 1,100 idle connections do not lock
//     the page out, and a soft limit below the hard one is raised at start;
//   - texts in REST bodies and the UI store's total are capped;
//   - texts waiting for a page that fetches them stay bounded, and the page
//     gets the newest link only.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/support/HeadlessChromium.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/Wait.h"
#include "support/update_fixtures.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::update::Quote;
using varno::test::update::ReadFile;
using varno::test::update::WriteFile;

// One running program in a folder of its own, with its page folder at
// "<folder>/ui/webui" (a copy of the built page) and its data in the folder.
class abused_program {
 public:
  explicit abused_program(const varno::test::TempDir& dir) : folder_(dir.path()) {
    std::filesystem::create_directories(folder_ + "/bin");
    std::filesystem::create_directories(folder_ + "/ui");
    std::filesystem::copy_file(VARNO_PROGRAM_BIN, folder_ + "/varno");
    std::filesystem::copy(std::string(VARNO_PROGRAM_DIR) + "/webui", folder_ + "/ui/webui",
                          std::filesystem::copy_options::recursive);
  }

  std::string file(const std::string& name) const { return folder_ + "/" + name; }

  // Starts the program under the descriptor limits `soft`:`hard` (prlimit),
  // without a display and with no browser opener on its PATH; waits until it
  // answers GET /api/status. False when it does not.
  // `env` holds more "NAME=value" settings for the program.
  bool start(unsigned soft = 0, unsigned hard = 0, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv;
    if (soft != 0)
      argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard)};
    for (const std::string& arg :
         {std::string("/usr/bin/env"), std::string("-u"), std::string("DISPLAY"), std::string("-u"),
          std::string("WAYLAND_DISPLAY"), std::string("-C"), folder_, "PATH=" + folder_ + "/bin",
          "XDG_RUNTIME_DIR=" + folder_})
      argv.push_back(arg);
    argv.insert(argv.end(), env.begin(), env.end());
    for (const std::string& arg : {std::string("./varno"), std::string("-ui"), folder_ + "/ui"})
      argv.push_back(arg);
    child_ = std::make_unique<ChildProcess>(argv, file("stdout"));
    if (!varno::test::WaitFor([&] { return !(port_ = ReadFile(file(".port"))).empty(); }))
      return false;
    return varno::test::WaitFor([&] { return curl_status("/api/status") == "200"; });
  }

  ChildProcess& child() { return *child_; }
  const std::string& port() const { return port_; }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + port_ + target; }
  // Its log: without "-b" in "logs/" of its data folder (its own folder).
  std::string log() const { return ReadFile(file("logs/varno.log")); }

  // The status curl saw for GET `target` ("000" when no answer came within
  // 20 s); `extra` are more curl options, already quoted.
  std::string curl_status(const std::string& target, const std::string& extra = "") const {
    return varno::test::RunCommand("curl -s -o /dev/null --max-time 20 -w '%{http_code}' " + extra +
                                   " " + Quote(url(target)))
        .output;
  }
  // The body of GET `target`.
  std::string curl_body(const std::string& target) const {
    return varno::test::RunCommand("curl -s --max-time 20 " + Quote(url(target))).output;
  }

  // The API token (read once).
  const std::string& token() {
    if (token_.empty()) {
      const std::string body = curl_body("/api/token");
      const size_t at = body.find("\"token\": \"");
      if (at != std::string::npos) token_ = body.substr(at + 10, 32);
    }
    return token_;
  }

  // The status of `method` `target` with `body` and the token (curl reads
  // the body from a file, so any size and any byte pass), and the answer's
  // body in `*answer`.
  std::string send(const std::string& method, const std::string& target, const std::string& body,
                   std::string* answer = nullptr, const std::string& type = "application/json") {
    WriteFile(file("request-body"), body);
    const auto result = varno::test::RunCommand(
        "curl -s --max-time 20 -o " + Quote(file("answer")) + " -w '%{http_code}' -X " + method +
        " -H 'Expect:' -H " + Quote("Authorization: Bearer " + token()) + " -H " +
        Quote("Content-Type: " + type) + " --data-binary @" + Quote(file("request-body")) + " " +
        Quote(url(target)));
    if (answer != nullptr) *answer = ReadFile(file("answer"));
    return result.output;
  }

 private:
  std::string folder_;
  std::string port_;
  std::string token_;
  std::unique_ptr<ChildProcess> child_;
};

// A TCP connection to 127.0.0.1:`port`, or -1.
int abuse_connect(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(std::stoi(port)));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends `request` on a fresh connection and reads until the server closes
// (at most 20 s); the answer's status code, "none" without an answer.
std::string abuse_exchange_status(const std::string& port, const std::string& request) {
  const int fd = abuse_connect(port);
  if (fd < 0) return "none";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, size_t(n));
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? answer.substr(9, 3) : "none";
}

// The program's "Max open files" soft limit, from /proc.
std::string abuse_soft_descriptor_limit(pid_t pid) {
  const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  if (at == std::string::npos) return "";
  const size_t begin = limits.find_first_not_of(' ', at + 14);
  return limits.substr(begin, limits.find(' ', begin) - begin);
}

// The program's resident memory in KiB, from /proc; 0 when unreadable.
size_t abuse_resident_kib(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

size_t abuse_open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++n;
  return n;
}

TEST(ProgramWebAbuse, AFifoInThePageFolderIsNotFoundAtOnceAndSigtermStillEndsTheProgram) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-web-fifo");
        abused_program program(dir);
        // A FIFO among the page files, and one named like the page archive
        // (looked up for a file the folder lacks). Opening either for
        // reading waits for a writer unless it is opened without blocking.
        ASSERT_EQ(::mkfifo(program.file("ui/webui/fifo.js").c_str(), 0644), 0);
        ASSERT_EQ(::mkfifo(program.file("ui/webui.zip").c_str(), 0644), 0);
        ASSERT_TRUE(program.start()) << program.log();

        EXPECT_EQ(program.curl_status("/gui/fifo.js"), "404");
        EXPECT_EQ(program.curl_status("/gui/missing.js"), "404");
        EXPECT_EQ(program.curl_status("/gui/index.html"), "200");
        EXPECT_EQ(program.curl_status("/api/status"), "200");

        program.child().signal(SIGTERM);
        EXPECT_EQ(program.child().wait(20s), 0) << program.log();
      },
      180);
}

// The no-cors requests a hostile page makes, and the same requests from the
// program's own page: a page of another port of 127.0.0.1 keeps a tip reply
// and drains the viewer's chat unless same-site GETs with effects are refused.
// `base` is the program's address ("" on its own page); afterwards the page
// runs `then`.
std::string AbusePage(const std::string& base, const std::string& then) {
  return "<!doctype html><html><body><script>(async () => {\n"
         "  const base = '" +
         base +
         "';\n"
         "  await fetch(base + '/api/tip-transactions/5?body=FROM-' + "
         "encodeURIComponent(location.host), {mode: 'no-cors'}).catch(() => {});\n"
         "  await fetch(base + '/api/messages?sender=viewer', {mode: 'no-cors'}).catch(() => {});\n"
         "  " +
         then +
         "\n"
         "})();</script></body></html>\n";
}

TEST(ProgramWebAbuse, PagesOfOtherPortsCannotUseGetRoutesWithEffects) {
  ASSERT_TRUE(varno::test::ProgramExists("chromium"))
      << "chromium is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-web-site");
        abused_program program(dir);
        ASSERT_TRUE(program.start()) << program.log();
        const std::string port = program.port();
        const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
        const std::string key(64, 'a');

        // Requests as browsers send them, and headers no browser sends.
        struct site_case {
          const char* what;
          std::string request;
          const char* status;
        };
        auto get = [&](const std::string& target, const std::string& headers) {
          return "GET " + target + " HTTP/1.1\r\n" + host + headers + "\r\n";
        };
        const std::string same_site = "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n";
        const std::vector<site_case> cases = {
            {"same-site tip reply", get("/api/tip-transactions/9?body=x", same_site), "403"},
            {"same-site chat drain", get("/api/messages?sender=viewer", same_site), "403"},
            {"same-site stream", get("/api/stream/" + key + "?tracker_url=127.0.0.1:9", same_site),
             "403"},
            {"same-site page texts", get("/api/context", same_site), "403"},
            {"same-origin page texts", get("/api/context", "Sec-Fetch-Site: same-origin\r\n"),
             "200"},
            {"same-site read", get("/api/token", same_site), "200"},
            {"same-origin chat drain",
             get("/api/messages?sender=viewer", "Sec-Fetch-Site: same-origin\r\n"), "200"},
            {"typed address", get("/api/messages?sender=viewer", "Sec-Fetch-Site: none\r\n"),
             "200"},
            {"no browser", get("/api/messages?sender=viewer", ""), "200"},
            {"cross-site in capitals", get("/api/token", "Sec-Fetch-Site: Cross-Site\r\n"), "403"},
            {"a list", get("/api/token", "Sec-Fetch-Site: cross-site, none\r\n"), "403"},
            {"same-origin in capitals", get("/api/token", "Sec-Fetch-Site: SAME-ORIGIN\r\n"),
             "403"},
            {"the header twice",
             get("/api/token", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"),
             "403"},
            {"two Host headers", get("/api/token", "Host: evil.example\r\n"), "403"},
            {"the same Host twice", get("/api/token", host), "403"},
        };
        for (const auto& c : cases)
          EXPECT_EQ(abuse_exchange_status(port, c.request), c.status) << c.what;
        // None of the refused requests kept a tip reply.
        EXPECT_EQ(program.curl_body("/api/tip-transactions"), "");

        // Headless Chromium opens the program's own page (a file planted in
        // its page folder), which then goes to a page from another port of
        // 127.0.0.1; both make the same no-cors requests, and the second
        // reports to its server once they are answered.
        varno::test::TestHttpServer hostile(
            AbusePage(program.url(""), "await fetch('/result?done').catch(() => {});"), "");
        ASSERT_NE(hostile.port(), 0);
        WriteFile(program.file("ui/webui/own.html"),
                  AbusePage("", "location.href = '" + hostile.url("/") + "';"));
        ChildProcess browser(
            varno::test::HeadlessChromiumCommand(dir.file("profile"), program.url("/gui/own.html")),
            dir.file("chromium.log"));
        ASSERT_TRUE(browser.started());
        const auto done = hostile.waitForResult(60s);
        browser.stop();
        ASSERT_TRUE(done.has_value()) << ReadFile(dir.file("chromium.log"));
        // The own page's tip reply is kept; the other port's never came.
        EXPECT_EQ(program.curl_body("/api/tip-transactions"), "FROM-127.0.0.1:" + port);
        program.child().signal(SIGTERM);
        EXPECT_EQ(program.child().wait(20s), 0);
      },
      240);
}

TEST(ProgramWebAbuse, IdleConnectionsDoNotLockThePageOutAtADescriptorLimitOf1024) {
  varno::test::RunInPrivateNetwork(
      [] {
        // This side's 1,100 connections need descriptors of their own.
        rlimit mine{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
        mine.rlim_cur = std::max<rlim_t>(mine.rlim_max, 4096);
        mine.rlim_max = mine.rlim_cur;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

        varno::test::TempDir dir("varno-web-fds");
        abused_program program(dir);
        // A hard limit of 1,024 too: the program cannot raise its own.
        ASSERT_TRUE(program.start(1024, 1024)) << program.log();
        const pid_t pid = program.child().pid();
        ASSERT_EQ(abuse_soft_descriptor_limit(pid), "1024");

        std::vector<int> idle;
        for (int i = 0; i < 1100; ++i) {
          const int fd = abuse_connect(program.port());
          ASSERT_GE(fd, 0) << i;
          idle.push_back(fd);
        }
        // The page gets in while all of them are held, and the program keeps
        // well below its limit.
        EXPECT_EQ(program.curl_status("/gui/index.html"), "200");
        EXPECT_EQ(program.curl_status("/api/status"), "200");
        EXPECT_LT(abuse_open_descriptors(pid), 512u);
        // The connections idle longest, the first ones made, were ended.
        pollfd first{idle.front(), POLLIN, 0};
        EXPECT_EQ(::poll(&first, 1, 20000), 1);
        char byte = 0;
        EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
        for (const int fd : idle) ::close(fd);

        program.child().signal(SIGTERM);
        EXPECT_EQ(program.child().wait(20s), 0) << program.log();
      },
      180);
}

TEST(ProgramWebAbuse, ASoftDescriptorLimitIsRaisedToTheHardOneAtStart) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-web-limit");
        abused_program program(dir);
        ASSERT_TRUE(program.start(1024, 4096)) << program.log();
        EXPECT_EQ(abuse_soft_descriptor_limit(program.child().pid()), "4096");
        EXPECT_NE(ReadFile(program.file("logs/startup.log"))
                      .find("descriptor limit raised from 1024 to 4096"),
                  std::string::npos)
            << ReadFile(program.file("logs/startup.log"));
        program.child().signal(SIGTERM);
        EXPECT_EQ(program.child().wait(20s), 0) << program.log();
      },
      120);
}

TEST(ProgramWebAbuse, RestTextsAndTheStoreTotalAreCapped) {
  ASSERT_TRUE(varno::test::ProgramExists("sqlite3"))
      << "sqlite3 is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        // In memory: the test writes 17 MB through SQLite, whose syncs on a
        // disk are not its subject.
        varno::test::TempDir dir("varno-web-caps", "/dev/shm");
        abused_program program(dir);
        ASSERT_TRUE(program.start()) << program.log();
        auto sql = [&](const std::string& query) {
          return varno::test::RunCommand("sqlite3 " + Quote(program.file("varno.db")) + " " +
                                         Quote(query))
              .output;
        };

        // 65,536 bytes is the longest text a body may hold.
        const std::string most(65536, 'a');
        const std::string over(65537, 'a');
        std::string answer;
        ASSERT_EQ(program.send("POST", "/api/channels",
                               R"({"name":"big","about":")" + most + R"("})", &answer),
                  "201")
            << answer.substr(0, 200);
        const std::string refusal =
            "{\n    \"message\": \"JSON body holds a text over 65536 bytes\"\n}\n";
        const struct {
          const char* method;
          const char* target;
          std::string body;
        } too_long[] = {
            {"POST", "/api/channels", R"({"name":")" + over + R"("})"},
            {"POST", "/api/channels", R"({"name":"x","about":")" + over + R"("})"},
            {"POST", "/api/channels", R"({"name":"x",")" + over + R"(":"member name"})"},
            {"PUT", "/api/channels/1", R"({"username":")" + over + R"("})"},
            {"POST", "/api/follows",
             R"({"stream_key":"k","tracker_url":"t","note":")" + over + R"("})"},
            {"PUT", "/api/settings", R"({"viewer_name":")" + over + R"("})"},
            {"POST", "/api/messages?sender=streamer", R"({"message":")" + over + R"("})"},
            {"PUT", "/api/context", R"({"stream_key":"k","tracker_ip":")" + over + R"("})"},
        };
        for (const auto& c : too_long) {
          EXPECT_EQ(program.send(c.method, c.target, c.body, &answer), "400")
              << c.method << " " << c.target;
          EXPECT_EQ(answer.substr(0, 200), refusal) << c.method << " " << c.target;
        }
        // Nothing of them was stored.
        EXPECT_EQ(sql("select count(*), length(about), length(username) from channels"),
                  "1|65536|\n");
        EXPECT_EQ(sql("select count(*) from follows"), "0\n");
        EXPECT_EQ(sql("select length(viewer_name) < 65536 from settings"), "1\n");

        // The UI store holds at most 16 MiB: sixteen entries of 1,000,000
        // bytes fit, a seventeenth does not, until room is made.
        const std::string entry(1000000, 's');
        for (int i = 0; i < 16; ++i)
          ASSERT_EQ(
              program.send("PUT", "/api/store/k" + std::to_string(i), entry, &answer, "text/plain"),
              "200")
              << i;
        EXPECT_EQ(program.send("PUT", "/api/store/k16", entry, &answer, "text/plain"), "400");
        EXPECT_EQ(
            answer,
            "{\n    \"message\": \"The store is full: it holds at most 16777216 bytes\"\n}\n");
        // Replacing an entry counts only the new bytes; a deletion makes room.
        EXPECT_EQ(program.send("PUT", "/api/store/k0", entry, &answer, "text/plain"), "200");
        EXPECT_EQ(program.send("DELETE", "/api/store/k1", "", &answer), "200");
        EXPECT_EQ(program.send("PUT", "/api/store/k16", entry, &answer, "text/plain"), "200");
        EXPECT_EQ(sql("select count(*), sum(length(data)) from ui_store where path like 'k%'"),
                  "16|16000000\n");
        EXPECT_EQ(program.curl_status("/api/store/k16"), "200");

        program.child().signal(SIGTERM);
        EXPECT_EQ(program.child().wait(20s), 0) << program.log();
      },
      180);
}

// Without a window, texts for the page wait until the browser's page asks for
// them; any local client with the token may post them (PUT "context"). A flood
// of large contexts, each within the body and text caps, leaves the program's
// memory where it was, and the watch link handed over after it is the one the
// page gets (alone: the flood's texts are not replayed to it).
TEST(ProgramWebAbuse, PageMessagesWaitingForAPageAreBoundedAndTheNewestLinkWins) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-context-flood", "/dev/shm");
        abused_program program(dir);
        // Under the address sanitizer freed blocks wait in its quarantine
        // before they are returned; here they are returned at once, as the
        // C library returns them.
        const char* asan = std::getenv("ASAN_OPTIONS");
        ASSERT_TRUE(program.start(
            0, 0,
            {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}))
            << program.log();
        // 15 members of 64,000 bytes: within the body limit and the text cap.
        std::string flood = R"({"stream_key": "flood")";
        for (int i = 0; i < 15; ++i)
          flood += R"(, "v)" + std::to_string(i) + R"(": ")" + std::string(64000, 'x') + "\"";
        flood += "}";
        ASSERT_LT(flood.size(), size_t{1} << 20);
        std::string answer;
        // One round first, so that what any request's handling leaves behind
        // is in the start figure.
        ASSERT_EQ(program.send("PUT", "/api/context", flood, &answer), "200") << answer;
        EXPECT_EQ(program.curl_status("/api/context"), "200");
        const size_t start = abuse_resident_kib(program.child().pid());
        ASSERT_GT(start, 0u);

        // 48 more: 46 MB of texts for the page.
        WriteFile(program.file("request-body"), flood);
        const auto sent = varno::test::RunCommand(
            "for i in $(seq 48); do curl -s --max-time 20 -o /dev/null -w '%{http_code} ' -X PUT "
            "-H 'Expect:' -H " +
            Quote("Authorization: Bearer " + program.token()) +
            " -H 'Content-Type: application/json' --data-binary @" +
            Quote(program.file("request-body")) + " " + Quote(program.url("/api/context")) +
            "; done");
        size_t answered = 0;
        for (size_t at = sent.output.find("200 "); at != std::string::npos;
             at = sent.output.find("200 ", at + 4))
          ++answered;
        EXPECT_EQ(answered, 48u) << sent.output;

        // The link a second start hands over.
        const std::string link =
            R"({"stream_key": ")" + std::string(64, 'a') + R"(", "tracker_ip": "127.0.0.1:3004"})";
        ASSERT_EQ(program.send("PUT", "/api/context", link, &answer), "200") << answer;
        const size_t after = abuse_resident_kib(program.child().pid());
        std::printf("resident memory: %zu KiB before the flood, %zu KiB after it\n", start, after);
        EXPECT_LT(after, start + 24 * 1024) << "grew by " << (after - start) / 1024 << " MiB";

        EXPECT_EQ(program.curl_body("/api/context"), R"({"data":[{"stream_key":")" +
                                                         std::string(64, 'a') +
                                                         R"(","tracker_ip":"127.0.0.1:3004"}]})");
        EXPECT_EQ(program.curl_body("/api/context"), R"({"data":[]})");

        program.child().signal(SIGTERM);
        EXPECT_EQ(program.child().wait(20s), 0) << program.log();
      },
      240);
}

}  // namespace
