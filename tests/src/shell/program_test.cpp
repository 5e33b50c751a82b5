// The program `varno` itself, run as a process in a private network
// namespace: start-up, the ".port" file and the API, a second start handing
// over its watch link, a second instance name beside the first, the ordered
// shutdown on SIGTERM, the early exits and their codes, and a start after a
// killed instance, and who the self-update trusts. Each instance runs a copy
// of the program in a folder of its own (its data folder), in the background
// (no display), with a PATH whose only program is a recording stand-in for
// xdg-open (support/program_copy.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/program_copy.h"
#include "support/update_fixtures.h"
#include "single_instance.hpp"
#include "varno/app_settings.hpp"
#include "varno/global_defaults.hpp"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::program_copy;
using varno::test::program_http_code;
using varno::test::update::FileExists;
using varno::test::update::InstallerDescriptors;
using varno::test::update::OnlyStandardDescriptors;
using varno::test::update::Quote;
using varno::test::update::ReadFile;
using varno::test::update::RecordingInstaller;
using varno::test::update::TestPki;
using varno::test::update::WithSignature;
using varno::test::update::WriteFile;

const std::string kProgramTestKey = std::string(32, 'a') + std::string(32, '7');

// The position of the first line holding `needle` in `text`, or npos.
size_t program_line_of(const std::string& text, const std::string& needle) {
  return text.find(needle);
}

TEST(Program, StartsServesHandsOverAWatchLinkAndRunsASecondNameBesideIt) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"));
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-program");
        const std::string runtime = dir.file("runtime");
        std::filesystem::create_directories(runtime);
        program_copy a(dir, "a", runtime);
        auto first = a.start({"-kinfo", "-btcheck", "x"});
        const std::string port = a.wait_until_serving();
        ASSERT_FALSE(port.empty()) << first->output() << a.log();
        const std::string ui = "http://127.0.0.1:" + port + "/gui/index.html";
        EXPECT_EQ(program_http_code(ui), "200");
        // The address is printed and handed to the browser opener.
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return first->output().find("Varno user interface: " + ui) != std::string::npos;
        })) << first->output();
        EXPECT_TRUE(varno::test::WaitFor([&] { return ReadFile(a.file("opened")) == ui + "\n"; }))
            << ReadFile(a.file("opened"));
        // The start-up log names the data folder; "-btcheck x" was logged and
        // left alone.
        const std::string startup = ReadFile(a.file("logs/startup.log"));
        EXPECT_NE(
            startup.find("data folder " + std::filesystem::path(a.file("")).parent_path().string() +
                         " (the program folder)"),
            std::string::npos)
            << startup;
        EXPECT_NE(startup.find("-btcheck x is not a decimal number"), std::string::npos) << startup;

        // A second start of the same installation with a watch link: exit 0,
        // the link's context reaches the first instance's page messages, and
        // the first instance shows its user interface again.
        const std::string link = "magnet:?xt=urn:nuvrel:" + kProgramTestKey + "&tr=127.0.0.1:3004";
        EXPECT_EQ(a.run({"-w", link}), 0) << ReadFile(a.file("run.out"));
        EXPECT_TRUE(varno::test::WaitFor([&] {
          const std::string log = a.log();
          const size_t at = log.find("page message: ");
          return at != std::string::npos &&
                 log.find("\"stream_key\": \"" + kProgramTestKey + "\"", at) != std::string::npos &&
                 log.find("\"tracker_ip\": \"127.0.0.1:3004\"", at) != std::string::npos;
        })) << a.log();
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return ReadFile(a.file("opened")) == ui + "\n" + ui + "\n";
        })) << ReadFile(a.file("opened"));

        // A ".port" that holds no number: the hand-off is logged and given
        // up, and the second start still ends with 0.
        WriteFile(a.file(".port"), "not a port\n");
        EXPECT_EQ(a.run({"-kinfo", "-w", link}), 0);
        EXPECT_NE(a.log().find("port file holds no port: not a port"), std::string::npos);
        WriteFile(a.file(".port"), port);

        // Another installation with the same name is a second start too;
        // with "-cn other" it runs beside the first.
        program_copy b(dir, "b", runtime);
        EXPECT_EQ(b.run({}), 0) << ReadFile(b.file("run.out"));
        EXPECT_FALSE(FileExists(b.file(".port")));
        auto other = b.start({"-cn", "other"}, "stdout", "", b.file("other"));
        const std::string other_port = b.wait_until_serving(b.file("other"));
        ASSERT_FALSE(other_port.empty()) << other->output() << b.log("other");
        EXPECT_NE(other_port, port);
        EXPECT_EQ(program_http_code("http://127.0.0.1:" + port + "/api/status"), "200");

        // Both end on SIGTERM with 0.
        other->signal(SIGTERM);
        first->signal(SIGTERM);
        EXPECT_EQ(other->wait(20s), 0) << b.log("other");
        EXPECT_EQ(first->wait(20s), 0) << a.log();
      },
      180);
}

TEST(Program, SigtermShutsDownTearsDownAndCompletesInOrder) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-program");
        program_copy a(dir, "a", dir.file(""));
        auto child = a.start({"-kinfo"});
        ASSERT_FALSE(a.wait_until_serving().empty()) << child->output() << a.log();
        const auto sent = std::chrono::steady_clock::now();
        child->signal(SIGTERM);
        // 2 s is what a clean exit takes at most; ten times that only a hang
        // exceeds.
        EXPECT_EQ(child->wait(20s), 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        std::printf("exit after SIGTERM took %lld ms\n", static_cast<long long>(took.count()));
        const std::string log = a.log();
        const size_t exiting = program_line_of(log, "exiting");
        const size_t completed =
            program_line_of(log, "signalThreadsCompleted() called with code (0)");
        const size_t ended = program_line_of(log, "the session has ended");
        ASSERT_NE(exiting, std::string::npos) << log;
        ASSERT_NE(completed, std::string::npos) << log;
        ASSERT_NE(ended, std::string::npos) << log;
        EXPECT_LT(exiting, completed);
        EXPECT_LT(completed, ended);
        EXPECT_EQ(log.find("has not ended after 3 s"), std::string::npos) << log;
        // The instance's socket went with it.
        EXPECT_EQ(
            varno::test::RunCommand("ls " + Quote(dir.file("")) + " | grep -c '\\.sock$'").output,
            "0\n");
      },
      120);
}

TEST(Program, EarlyExitCodes) {
  ASSERT_TRUE(varno::test::update::TestPki::get().ok())
      << varno::test::update::TestPki::get().log();
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-program");
        program_copy a(dir, "a", dir.file(""));

        // A rejected command line: 255, the reason in the start-up log.
        for (const std::string& link :
             {"magnet:?xt=urn:nuvrel:" + std::string(63, 'a'),
              "magnet:?xt=urn:nuvrel:" + kProgramTestKey + "&tr=127.0.0.1:0"}) {
          SCOPED_TRACE(link);
          EXPECT_EQ(a.run({"-w", link}), 255);
          const std::string startup = ReadFile(a.file("logs/startup.log"));
          EXPECT_NE(startup.find("Error processing command line arguments!"), std::string::npos)
              << startup;
        }
        EXPECT_FALSE(FileExists(a.file(".port")));

        // A log folder that cannot be made ("logs" is a file) is reported
        // and the start-up goes on to its answer.
        program_copy c(dir, "c", dir.file(""));
        WriteFile(c.file("logs"), "");
        EXPECT_EQ(c.run({"-w", "varno:bad"}), 255);
        EXPECT_NE(ReadFile(c.file("run.out")).find("cannot open the log logs/startup.log"),
                  std::string::npos)
            << ReadFile(c.file("run.out"));

        // A waiting installer, newer and signed under the root shipped
        // beside the program: it is started and the program ends with 0
        // before anything else runs.
        const auto& pki = varno::test::update::TestPki::get();
        const std::string record = dir.file("installer-record");
        const std::string payload = varno::test::update::RecordingInstaller("9.0.0.0", record);
        WriteFile(a.file("varno_installer.run"),
                  varno::test::update::WithSignature(payload, pki.sign(payload, "good-signer")));
        WriteFile(a.file("autoupdate.tmp"), "");
        WriteFile(a.file("installer-root.pem"), ReadFile(pki.rootCa()));
        // (The installer is a shell script: it needs the usual PATH.)
        EXPECT_EQ(a.run({}, {"PATH=/usr/bin:/bin"}), 0) << ReadFile(a.file("run.out"));
        EXPECT_TRUE(varno::test::WaitFor([&] { return FileExists(record); }))
            << "the installer did not run";
        EXPECT_NE(ReadFile(record).find("/S\n"), std::string::npos);
        EXPECT_FALSE(FileExists(a.file(".port")));

        // A second start without a link: 0, and the running one stays.
        auto first = a.start({});
        const std::string port = a.wait_until_serving();
        ASSERT_FALSE(port.empty()) << first->output() << a.log();
        EXPECT_EQ(a.run({}), 0);
        EXPECT_EQ(program_http_code("http://127.0.0.1:" + port + "/api/status"), "200");
        first->signal(SIGTERM);
        EXPECT_EQ(first->wait(20s), 0);
      },
      120);
}

TEST(Program, AKilledInstanceDoesNotBlockTheNextStart) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-program");
        const std::string runtime = dir.file("runtime");
        std::filesystem::create_directories(runtime);
        program_copy a(dir, "a", runtime);
        auto killed = a.start({});
        ASSERT_FALSE(a.wait_until_serving().empty()) << killed->output() << a.log();
        killed->signal(SIGKILL);
        EXPECT_EQ(killed->wait(20s), -1);
        // The lock file and the socket file stay behind.
        const std::string left = varno::test::RunCommand("ls " + Quote(runtime)).output;
        EXPECT_NE(left.find(".lock"), std::string::npos) << left;
        EXPECT_NE(left.find(".sock"), std::string::npos) << left;

        auto next = a.start({}, "stdout-next");
        ASSERT_FALSE(a.wait_until_serving().empty()) << next->output() << a.log();
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait(20s), 0);
      },
      120);
}

// --- Who the update trusts ---------------------------------------------------
//
// The program as installed: "installer-root.pem" (the test root) beside it,
// the asset host resolved to loopback in a private network, and the update
// server (update_server.py) on the HTTPS port with a certificate of the test
// root. The program's TLS roots (SSL_CERT_FILE) hold the test root and a
// second root, which is no authority over installers.

// The descriptors of this process that a child it starts inherits (those
// without close-on-exec).
std::set<int> program_inherited_descriptors() {
  std::set<int> inherited;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.insert(fd);
  }
  return inherited;
}

// "N target" for each descriptor of process `pid` above 2 that is not
// close-on-exec, leaving out the numbers in `inherited` (what the process
// was given at its start, not what it opened).
std::vector<std::string> program_descriptors_without_cloexec(pid_t pid,
                                                             const std::set<int>& inherited) {
  std::vector<std::string> found;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
    const std::string name = entry.path().filename().string();
    const int fd = std::stoi(name);
    if (fd <= 2 || inherited.count(fd) != 0) continue;
    std::istringstream info(ReadFile(proc + "/fdinfo/" + name));
    std::string key, value;
    unsigned long flags = 0;
    while (info >> key >> value) {
      if (key == "flags:") {
        flags = std::stoul(value, nullptr, 8);
        break;
      }
    }
    if ((flags & O_CLOEXEC) == 0) {
      std::error_code ignored;
      found.push_back(name + " " + std::filesystem::read_symlink(entry.path(), ignored).string());
    }
  }
  return found;
}

size_t program_count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// A TCP connection from the test to 127.0.0.1:`port`, held until destroyed.
class program_held_connection {
 public:
  explicit program_held_connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~program_held_connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  program_held_connection(const program_held_connection&) = delete;
  program_held_connection& operator=(const program_held_connection&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

// Whether process `pid` holds the accepted end of the test's connection
// `client`: the socket of its network namespace's TCP table whose remote port
// is the client's own port, found among the process's descriptors.
bool program_holds_accepted_end(pid_t pid, const program_held_connection& client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  const unsigned long client_port = ntohs(local.sin_port);
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream table(ReadFile(proc + "/net/tcp"));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
        timeout, inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> inode;
    const size_t colon = remote_address.find(':');
    if (colon == std::string::npos ||
        std::strtoul(remote_address.c_str() + colon + 1, nullptr, 16) != client_port)
      continue;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path(), unreadable).string() ==
          "socket:[" + inode + "]")
        return true;
    }
  }
  return false;
}

// The update environment of one test: a hosts file naming the asset host, the
// page folder of the update server, and the program's copy with its root.
class program_update_site {
 public:
  explicit program_update_site(const varno::test::TempDir& dir) : dir_(dir) {
    WriteFile(hosts(),
              "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + default_asset_host + "\n");
    std::filesystem::create_directories(dir.file("www"));
    WriteFile(www("update.json"), offer());
  }
  // Manifests that offer a newer version, and none.
  static std::string offer() { return R"({"update": 1, "new_version": "2.3.0.50"})"; }
  static std::string no_offer() { return R"({"update": 0, "new_version": "2.3.0.50"})"; }
  std::string hosts() const { return dir_.file("hosts"); }
  std::string www(const std::string& name) const { return dir_.file("www/" + name); }
  // The program's environment: its TLS roots hold both test roots; the
  // recording installer (a shell script) needs the usual tools after the
  // browser stand-in.
  std::vector<std::string> env(const program_copy& copy) const {
    return {"SSL_CERT_FILE=" + varno::test::update::TestPki::get().bothCas(),
            "PATH=" + copy.file("bin") + ":/usr/bin:/bin"};
  }

 private:
  const varno::test::TempDir& dir_;
};

TEST(Program, UpdateRunsOnlyInstallersThatItsOwnRootVouchesFor) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"));
  ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().log();
  varno::test::TempDir dir("varno-program");
  program_update_site site(dir);
  varno::test::RunInPrivateNetwork(
      [&] {
        const TestPki& pki = TestPki::get();
        varno::test::update::UpdateServer server(
            pki.path("asset-server.pem"), pki.path("asset-server.key"), dir.file("www"), {}, 443);
        ASSERT_GT(server.port(), 0) << server.log();
        program_copy a(dir, "a", dir.file(""));
        WriteFile(a.file("installer-root.pem"), ReadFile(pki.rootCa()));
        const std::string record = dir.file("installer-record");
        const std::string installer = a.file("varno_installer.run");
        const std::string marker = a.file("autoupdate.tmp");

        struct Case {
          std::string name;
          std::string signer;
          bool bytes_after_signature;
          bool launched;
          std::string line;  // logged when the download is refused
        };
        const Case cases[] = {
            {"signed under the installer root", "good-signer", false, true, ""},
            {"signer under a CA for TLS servers only", "under-tls-ca-signer", false, false,
             "Failed to verify signature of update, status: -3"},
            {"signed under a root that only the TLS roots hold", "other-ca-signer", false, false,
             "Failed to verify signature of update, status: "},
            {"bytes after the signature's DER", "good-signer", true, false,
             "Failed to create query object for update"},
        };
        size_t downloads = 0;
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          const std::string payload = RecordingInstaller("2.3.0.50", record);
          const std::string signature = pki.sign(payload, c.signer);
          WriteFile(
              site.www("varno_installer.run"),
              WithSignature(payload, c.bytes_after_signature ? signature + "touch /tmp/unsigned\n"
                                                             : signature));
          WriteFile(site.www("update.json"), site.offer());
          for (const std::string& f : {installer, marker, record, record + ".fds"})
            ::unlink(f.c_str());
          WriteFile(a.file("logs/varno.log"), "");

          // The first start downloads the installer and checks it: only a
          // trusted one is marked for the next start.
          const std::set<int> inherited = program_inherited_descriptors();
          auto first = a.start({}, "stdout", "", "", site.env(a));
          ASSERT_FALSE(a.wait_until_serving().empty()) << first->output() << a.log();
          ++downloads;
          ASSERT_TRUE(varno::test::WaitFor(
              [&] {
                return program_count(server.requests(), "GET /varno_installer.run ") == downloads &&
                       (FileExists(marker) || a.log().find("Failed to ") != std::string::npos);
              },
              180s))
              << a.log() << server.requests();
          EXPECT_EQ(FileExists(marker), c.launched) << a.log();
          EXPECT_TRUE(FileExists(installer));
          if (!c.line.empty()) {
            EXPECT_NE(a.log().find(c.line), std::string::npos) << a.log();
          }
          if (c.launched) {
            // Everything the running program opened is close-on-exec: its
            // logs, database, lock, sockets (listening and accepted). Each
            // accepted end is looked at as soon as it is among the program's
            // descriptors (a count of its sockets would also see its own
            // connections come and go): the RTMP ingest ends a connection
            // that does no handshake within 10 s, and a loaded machine, or
            // a sanitizer build, may take a while to get to an accept.
            const auto look_at_accepted = [&](uint16_t port, const char* what) {
              program_held_connection client(port);
              ASSERT_TRUE(client.connected()) << what;
              std::vector<std::string> open;
              ASSERT_TRUE(varno::test::WaitFor(
                  [&] {
                    if (!program_holds_accepted_end(first->pid(), client)) return false;
                    open = program_descriptors_without_cloexec(first->pid(), inherited);
                    return true;
                  },
                  180s))
                  << what;
              EXPECT_TRUE(open.empty()) << what << ": " << ::testing::PrintToString(open);
            };
            look_at_accepted(static_cast<uint16_t>(std::stoi(ReadFile(a.file(".port")))), "page");
            look_at_accepted(1935, "RTMP");
          }
          first->signal(SIGTERM);
          EXPECT_EQ(first->wait(20s), 0) << a.log();

          // The next start: a marked installer runs (and this start ends);
          // anything else leaves the program starting as usual. A marker
          // placed by hand beside a refused installer changes nothing: it is
          // checked again first. (No update is offered any more, so that
          // start downloads nothing.)
          WriteFile(site.www("update.json"), site.no_offer());
          if (!c.launched) WriteFile(marker, "");
          // The program is given a descriptor it did not open (as a careless
          // parent may): that one must not reach the installer either.
          const int given = ::open(dir.file("given").c_str(), O_RDWR | O_CREAT, 0600);
          ASSERT_GE(given, 0);
          auto second = a.start({}, "stdout-next", "", "", site.env(a));
          ::close(given);
          ASSERT_TRUE(varno::test::WaitFor(
              [&] { return FileExists(record) || FileExists(a.file(".port")); }, 180s))
              << second->output() << a.log();
          const bool launched = FileExists(record);
          EXPECT_EQ(launched, c.launched) << a.log();
          if (launched) {
            EXPECT_EQ(second->wait(20s), 0);
            const auto descriptors = InstallerDescriptors(record, installer);
            EXPECT_TRUE(OnlyStandardDescriptors(descriptors))
                << ::testing::PrintToString(descriptors);
          } else {
            EXPECT_FALSE(a.wait_until_serving().empty()) << second->output() << a.log();
            EXPECT_FALSE(FileExists(installer));
            EXPECT_FALSE(FileExists(marker));
            second->signal(SIGTERM);
            EXPECT_EQ(second->wait(20s), 0) << a.log();
          }
          std::printf("update case \"%s\": %s\n", c.name.c_str(),
                      launched ? "launched" : "not launched");
        }
      },
      280, site.hosts());
}

// Without "installer-root.pem" beside it the program checks for no update,
// downloads nothing and leaves a waiting installer alone; one log line says
// so.
TEST(Program, WithoutItsInstallerRootTheProgramNeitherDownloadsNorInstalls) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"));
  ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().log();
  varno::test::TempDir dir("varno-program");
  program_update_site site(dir);
  varno::test::RunInPrivateNetwork(
      [&] {
        const TestPki& pki = TestPki::get();
        const std::string payload = RecordingInstaller("2.3.0.50", dir.file("installer-record"));
        const std::string signed_installer =
            WithSignature(payload, pki.sign(payload, "good-signer"));
        WriteFile(site.www("varno_installer.run"), signed_installer);
        varno::test::update::UpdateServer server(
            pki.path("asset-server.pem"), pki.path("asset-server.key"), dir.file("www"), {}, 443);
        ASSERT_GT(server.port(), 0) << server.log();
        program_copy a(dir, "a", dir.file(""));
        // A verified installer waits, as a download would have left it.
        WriteFile(a.file("varno_installer.run"), signed_installer);
        WriteFile(a.file("autoupdate.tmp"), "");

        auto first = a.start({}, "stdout", "", "", site.env(a));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return FileExists(dir.file("installer-record")) || FileExists(a.file(".port"));
        })) << first->output()
            << a.log();
        ASSERT_FALSE(FileExists(dir.file("installer-record"))) << "the installer ran";
        ASSERT_FALSE(a.wait_until_serving().empty()) << first->output() << a.log();
        const std::string line =
            "no update is downloaded or installed: " + a.file("installer-root.pem") +
            " is missing or holds no certificate";
        // The update check would begin before the first API answer; give a
        // request every chance to arrive anyway.
        EXPECT_FALSE(varno::test::WaitFor([&] { return !server.requests().empty(); }, 3s))
            << server.requests();
        first->signal(SIGTERM);
        EXPECT_EQ(first->wait(20s), 0) << a.log();
        EXPECT_EQ(server.requests(), "");
        EXPECT_EQ(program_count(a.log(), line), 1u) << a.log();
        EXPECT_FALSE(FileExists(dir.file("installer-record"))) << "the installer ran";
        EXPECT_EQ(ReadFile(a.file("varno_installer.run")), signed_installer);
        EXPECT_TRUE(FileExists(a.file("autoupdate.tmp")));

        // A root file without a certificate counts as none.
        WriteFile(a.file("installer-root.pem"), "not a certificate\n");
        auto next = a.start({}, "stdout-next", "", "", site.env(a));
        ASSERT_FALSE(a.wait_until_serving().empty()) << next->output() << a.log();
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait(20s), 0) << a.log();
        EXPECT_EQ(program_count(a.log(), line), 2u) << a.log();
        EXPECT_FALSE(FileExists(dir.file("installer-record"))) << "the installer ran";
      },
      120, site.hosts());
}

// The environment of a program whose update is tested: its TLS roots hold
// the test root, and the recording installer (a shell script) finds the usual
// tools after the browser stand-in.
std::vector<std::string> program_update_env(const program_copy& a) {
  return {"SSL_CERT_FILE=" + TestPki::get().rootCa(), "PATH=" + a.file("bin") + ":/usr/bin:/bin"};
}

// A newer installer signed under the test root waits in `a`'s data folder
// with its marker, as a verified download leaves them; it records its start
// into `record`.
void program_place_waiting_installer(const program_copy& a, const std::string& record) {
  const std::string payload = RecordingInstaller("2.3.0.50", record);
  WriteFile(a.file("varno_installer.run"),
            WithSignature(payload, TestPki::get().sign(payload, "good-signer")));
  WriteFile(a.file("autoupdate.tmp"), "");
}

// A start while an instance of the same name runs hands its watch link over
// and leaves a waiting installer alone (it would replace the program under
// the running instance); the next start with no instance running starts it.
TEST(Program, ASecondStartHandsOverItsLinkAndLeavesTheInstallerWaiting) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"));
  ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().log();
  varno::test::RunInPrivateNetwork(
      [] {
        const TestPki& pki = TestPki::get();
        varno::test::TempDir dir("varno-program");
        program_copy a(dir, "a", dir.file(""));
        WriteFile(a.file("installer-root.pem"), ReadFile(pki.rootCa()));
        // (The TLS roots hold the test root too, as on a machine where the
        // installer's root is also a web root.)
        const std::vector<std::string> env = program_update_env(a);
        auto first = a.start({"-kinfo"}, "stdout", "", "", env);
        ASSERT_FALSE(a.wait_until_serving().empty()) << first->output() << a.log();

        const std::string record = dir.file("installer-record");
        const std::string installer = a.file("varno_installer.run");
        program_place_waiting_installer(a, record);

        const std::string link = "magnet:?xt=urn:nuvrel:" + kProgramTestKey + "&tr=127.0.0.1:3004";
        EXPECT_EQ(a.run({"-w", link}, env), 0) << ReadFile(a.file("run.out"));
        EXPECT_TRUE(varno::test::WaitFor([&] {
          const std::string log = a.log();
          const size_t at = log.find("page message: ");
          return at != std::string::npos &&
                 log.find("\"stream_key\": \"" + kProgramTestKey + "\"", at) != std::string::npos;
        })) << a.log();
        EXPECT_FALSE(FileExists(record)) << "the installer ran beside the running instance";
        EXPECT_TRUE(FileExists(installer));
        EXPECT_TRUE(FileExists(a.file("autoupdate.tmp")));
        EXPECT_EQ(
            program_http_code("http://127.0.0.1:" + ReadFile(a.file(".port")) + "/api/status"),
            "200");

        first->signal(SIGTERM);
        EXPECT_EQ(first->wait(20s), 0) << a.log();
        EXPECT_EQ(a.run({}, env), 0) << ReadFile(a.file("run.out"));
        EXPECT_TRUE(varno::test::WaitFor([&] { return FileExists(record); }))
            << "the installer did not run\n"
            << a.log();
        const auto descriptors = InstallerDescriptors(record, installer);
        EXPECT_TRUE(OnlyStandardDescriptors(descriptors)) << ::testing::PrintToString(descriptors);
      },
      120);
}

// The instances of one installation share its data folder, and with it the
// waiting installer and the program it replaces. A start with another name
// ("-cn x") while the default instance runs installs nothing, nor does one
// while "x" still runs after the default one ended; the first start with no
// instance of any name running installs it. Meanwhile the named instances
// run side by side as usual.
TEST(Program, AnUpdateWaitsUntilNoInstanceOfAnyNameRuns) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"));
  ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().log();
  varno::test::RunInPrivateNetwork(
      [] {
        const TestPki& pki = TestPki::get();
        varno::test::TempDir dir("varno-program");
        const std::string runtime = dir.file("runtime");
        std::filesystem::create_directories(runtime);
        program_copy a(dir, "a", runtime);
        WriteFile(a.file("installer-root.pem"), ReadFile(pki.rootCa()));
        const std::vector<std::string> env = program_update_env(a);
        auto first = a.start({}, "stdout", "", "", env);
        ASSERT_FALSE(a.wait_until_serving().empty()) << first->output() << a.log();

        const std::string record = dir.file("installer-record");
        const std::string installer = a.file("varno_installer.run");
        program_place_waiting_installer(a, record);

        // A start of another name runs instead of installing (its ".port"
        // is written after the start-up's installation step).
        auto start_named = [&](const std::string& name) {
          auto named = a.start({"-cn", name}, "stdout-" + name, "", a.file(name), env);
          EXPECT_TRUE(varno::test::WaitFor(
              [&] { return FileExists(record) || FileExists(a.file(name + "/.port")); }, 90s))
              << named->output();
          EXPECT_FALSE(FileExists(record)) << "the installer ran beside the running instance";
          EXPECT_FALSE(a.wait_until_serving(a.file(name)).empty())
              << named->output() << a.log(name);
          return named;
        };
        auto x = start_named("x");
        EXPECT_TRUE(FileExists(installer));
        EXPECT_TRUE(FileExists(a.file("autoupdate.tmp")));

        first->signal(SIGTERM);
        EXPECT_EQ(first->wait(20s), 0) << a.log();
        auto y = start_named("y");
        EXPECT_TRUE(FileExists(a.file("autoupdate.tmp")));

        x->signal(SIGTERM);
        y->signal(SIGTERM);
        EXPECT_EQ(x->wait(20s), 0) << a.log("x");
        EXPECT_EQ(y->wait(20s), 0) << a.log("y");
        EXPECT_FALSE(FileExists(record)) << "the installer ran while an instance ran";

        // No instance runs: the next start (of any name) installs.
        EXPECT_EQ(a.run({"-cn", "x"}, env), 0) << ReadFile(a.file("run.out"));
        EXPECT_TRUE(varno::test::WaitFor([&] { return FileExists(record); }))
            << "the installer did not run\n"
            << a.log("x");
        const auto descriptors = InstallerDescriptors(record, installer);
        EXPECT_TRUE(OnlyStandardDescriptors(descriptors)) << ::testing::PrintToString(descriptors);
      },
      240);
}

// The installation of `dir`'s program `a` as one that downloaded an update
// has run before (its database exists): a newer installer signed under the
// test root waits with its marker. It records its start into `record`, runs
// until `release` exists, then does `finish` (shell commands; by default it
// replaces the program `a` runs: a new file at its name) and ends.
void program_place_blocking_installer(program_copy& a, const std::string& record,
                                      const std::string& release, std::string finish = "") {
  WriteFile(a.file("installer-root.pem"), ReadFile(TestPki::get().rootCa()));
  {
    auto before = a.start({}, "stdout-before", "", "", program_update_env(a));
    ASSERT_FALSE(a.wait_until_serving().empty()) << before->output();
    before->signal(SIGTERM);
    ASSERT_EQ(before->wait(20s), 0) << before->output();
  }
  const std::string program = Quote(a.file("varno"));
  if (finish.empty())
    finish = "cp -p " + program + " " + program + ".new && mv -f " + program + ".new " + program;
  const std::string payload = RecordingInstaller("2.3.0.50", record, release, finish);
  WriteFile(a.file("varno_installer.run"),
            WithSignature(payload, TestPki::get().sign(payload, "good-signer")));
  WriteFile(a.file("autoupdate.tmp"), "");
}

// The file process `pid` runs ("<path> (deleted)" once its file was
// replaced), or "" when it has ended.
std::string program_running_file(pid_t pid) {
  char target[4096];
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  return n > 0 ? std::string(target, size_t(n)) : "";
}

// True when no process holds the instance lock of `name` (an instance of that
// name would hold it exclusively for as long as it runs).
bool program_name_free(const program_copy& a, const std::string& runtime, const std::string& name) {
  const int fd = ::open(make_instance_paths(name, runtime.c_str(), a.folder()).lock.c_str(),
                        O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Starts `a` so that it installs the installer placed by
// program_place_blocking_installer; returns once the installer runs.
std::unique_ptr<ChildProcess> program_start_installing(program_copy& a, const std::string& record) {
  auto installing = a.start({}, "stdout-installing", "", "", program_update_env(a));
  EXPECT_TRUE(varno::test::WaitFor([&] { return FileExists(record); }, 90s))
      << installing->output() << a.log();
  return installing;
}

// True once `process` has said that it waits while an update is installed
// (at most 90 s).
bool program_says_it_waits(const ChildProcess& process) {
  return varno::test::WaitFor(
      [&] {
        return process.output().find("an update of the program is being installed") !=
               std::string::npos;
      },
      90s);
}

// Every way a start can meet an installation in progress: of another name,
// of the installing start's name, and of that name with a watch link. None
// serves while the installer runs, each says that it waits, and none holds
// its name meanwhile (so that no later start hands a link to a start that
// cannot take it). Once the installer has ended they run the program it
// installed, not the one they were started from, and the link reaches the
// instance that then runs under its name.
TEST(Program, StartsDuringAnInstallWaitThenRunTheInstalledProgram) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"));
  ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().log();
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-program");
        const std::string runtime = dir.file("runtime");
        std::filesystem::create_directories(runtime);
        program_copy a(dir, "a", runtime);
        const std::vector<std::string> env = program_update_env(a);
        const std::string record = dir.file("installer-record");
        const std::string release = dir.file("installer-release");
        ASSERT_NO_FATAL_FAILURE(program_place_blocking_installer(a, record, release));

        auto installing = program_start_installing(a, record);
        ASSERT_TRUE(FileExists(record)) << "the installer did not start";
        const std::string link = "magnet:?xt=urn:nuvrel:" + kProgramTestKey + "&tr=127.0.0.1:3004";
        struct Start {
          std::string what;
          std::vector<std::string> args;
          std::string name;         // the instance name
          std::string port_folder;  // "" for the data folder
          std::unique_ptr<ChildProcess> process;
        };
        const std::string default_name = app_settings::default_instance_name;
        std::vector<Start> starts;
        starts.push_back({"another name", {"-cn", "x"}, "x", a.file("x"), nullptr});
        starts.push_back({"the same name", {"-kinfo"}, default_name, "", nullptr});
        starts.push_back(
            {"the same name with a link", {"-kinfo", "-w", link}, default_name, "", nullptr});
        for (size_t i = 0; i < starts.size(); ++i) {
          Start& s = starts[i];
          s.process = a.start(s.args, "stdout-" + std::to_string(i), "", s.port_folder, env);
          SCOPED_TRACE(s.what);
          EXPECT_TRUE(program_says_it_waits(*s.process)) << s.process->output();
        }
        for (const Start& s : starts) {
          SCOPED_TRACE(s.what);
          EXPECT_FALSE(FileExists((s.port_folder.empty() ? a.folder() : s.port_folder) + "/.port"));
          EXPECT_TRUE(program_name_free(a, runtime, s.name));
          EXPECT_NE(program_running_file(s.process->pid()), "") << s.process->output();
        }
        EXPECT_FALSE(FileExists(record + ".end"));

        WriteFile(release, "");
        EXPECT_EQ(installing->wait(90s), 0) << installing->output() << a.log();
        EXPECT_TRUE(FileExists(record + ".end"));
        EXPECT_FALSE(a.wait_until_serving(a.file("x")).empty())
            << starts[0].process->output() << a.log("x");
        EXPECT_FALSE(a.wait_until_serving().empty())
            << starts[1].process->output() << starts[2].process->output() << a.log();
        // One start of the default name runs it; the other handed over its
        // link or asked for the user interface, and ended. Those that run
        // run the program installed.
        std::vector<std::string> running;
        EXPECT_TRUE(varno::test::WaitFor(
            [&] {
              running.clear();
              for (const Start& s : starts)
                running.push_back(program_running_file(s.process->pid()));
              return std::count(running.begin(), running.end(), "") == 1;
            },
            90s))
            << ::testing::PrintToString(running);
        for (size_t i = 0; i < starts.size(); ++i) {
          SCOPED_TRACE(starts[i].what);
          if (!running[i].empty()) {
            EXPECT_EQ(running[i], a.file("varno"));
          }
        }
        EXPECT_TRUE(varno::test::WaitFor(
            [&] {
              const std::string log = a.log();
              const size_t at = log.find("page message: ");
              return at != std::string::npos &&
                     log.find("\"stream_key\": \"" + kProgramTestKey + "\"", at) !=
                         std::string::npos;
            },
            90s))
            << a.log();
        for (Start& s : starts) {
          s.process->signal(SIGTERM);
          EXPECT_EQ(s.process->wait(20s), 0) << s.what << "\n" << s.process->output();
        }
      },
      300);
}

// A waiting start that cannot run the program installed (here the installer
// removed it) ends with 1 and says to start again; it does not run on as the
// program the installation replaced.
TEST(Program, AWaitingStartThatCannotRunTheInstalledProgramSaysToStartAgain) {
  ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().log();
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-program");
        program_copy a(dir, "a", dir.file(""));
        const std::vector<std::string> env = program_update_env(a);
        const std::string record = dir.file("installer-record");
        const std::string release = dir.file("installer-release");
        ASSERT_NO_FATAL_FAILURE(program_place_blocking_installer(
            a, record, release, "rm -f " + Quote(a.file("varno"))));

        auto installing = program_start_installing(a, record);
        ASSERT_TRUE(FileExists(record)) << "the installer did not start";
        auto waiting = a.start({"-cn", "x"}, "stdout-x", "", a.file("x"), env);
        EXPECT_TRUE(program_says_it_waits(*waiting)) << waiting->output();
        WriteFile(release, "");
        EXPECT_EQ(installing->wait(90s), 0) << installing->output();
        EXPECT_EQ(waiting->wait(90s), 1) << waiting->output();
        EXPECT_NE(waiting->output().find("varno: the program was updated while this start waited, "
                                         "and the updated program could not be started (No such "
                                         "file or directory): start it again"),
                  std::string::npos)
            << waiting->output();
        EXPECT_FALSE(FileExists(a.file("x/.port")));
      },
      300);
}

// The start that installs says that it waits for the installer, and the
// signals that end a program (Ctrl-C on its terminal, SIGTERM, SIGHUP) do not
// end it while the installer runs: it keeps the installation's locks, so a
// start that comes meanwhile still waits. It ends with 0 once the installer
// has ended.
TEST(Program, TheInstallingStartSaysItWaitsAndKeepsItsLocksThroughSignals) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"));
  ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().log();
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-program");
        const std::string runtime = dir.file("runtime");
        std::filesystem::create_directories(runtime);
        program_copy a(dir, "a", runtime);
        const std::vector<std::string> env = program_update_env(a);
        const std::string record = dir.file("installer-record");
        const std::string release = dir.file("installer-release");
        ASSERT_NO_FATAL_FAILURE(program_place_blocking_installer(a, record, release));

        auto installing = program_start_installing(a, record);
        ASSERT_TRUE(FileExists(record)) << "the installer did not start";
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return installing->output().find(
                     "varno: an update of the program is being installed; "
                     "this start ends when the installer has ended") != std::string::npos;
        })) << installing->output();

        const pid_t pid = installing->pid();
        struct Interrupt {
          const char* what;
          pid_t to;
          int number;
        } interrupts[] = {{"Ctrl-C (SIGINT to the process group)", -pid, SIGINT},
                          {"SIGTERM", pid, SIGTERM},
                          {"SIGHUP", pid, SIGHUP}};
        const std::string notice = "the installer is still running";
        size_t notices = 0;
        for (const Interrupt& interrupt : interrupts) {
          SCOPED_TRACE(interrupt.what);
          ::kill(interrupt.to, interrupt.number);
          ++notices;
          EXPECT_TRUE(varno::test::WaitFor([&] {
            const std::string out = installing->output();
            size_t count = 0;
            for (size_t at = out.find(notice); at != std::string::npos;
                 at = out.find(notice, at + 1))
              ++count;
            return count >= notices;
          })) << installing->output();
          EXPECT_EQ(program_running_file(pid), a.file("varno")) << installing->output();
        }

        // The locks are still held: a start that comes now waits.
        auto named = a.start({"-cn", "x"}, "stdout-x", "", a.file("x"), env);
        EXPECT_TRUE(program_says_it_waits(*named)) << named->output();
        EXPECT_FALSE(FileExists(a.file("x/.port")));
        EXPECT_FALSE(FileExists(record + ".end"));

        WriteFile(release, "");
        EXPECT_EQ(installing->wait(90s), 0) << installing->output() << a.log();
        EXPECT_TRUE(FileExists(record + ".end"));
        EXPECT_FALSE(a.wait_until_serving(a.file("x")).empty()) << named->output() << a.log("x");
        named->signal(SIGTERM);
        EXPECT_EQ(named->wait(20s), 0) << named->output();
      },
      300);
}

}  // namespace
