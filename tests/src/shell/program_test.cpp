// The program `varno` itself, run as a process in a private network
// namespace: start-up, the ".port" file and the API, a second start handing
// over its watch link, a second instance name beside the first, the ordered
// shutdown on SIGTERM, the early exits and their codes, and a start after a
// killed instance. Each instance runs a copy of the program in a folder of
// its own (its data folder), in the background (no display), with a PATH
// whose only program is a recording stand-in for xdg-open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/update_fixtures.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::update::FileExists;
using varno::test::update::Quote;
using varno::test::update::ReadFile;
using varno::test::update::WriteFile;

const std::string kProgramTestKey = std::string(32, 'a') + std::string(32, '7');

// One installation of the program: a copy of the binary in its own folder.
class program_copy {
 public:
  // `runtime_dir` holds the instance locks; several installations share one.
  program_copy(const varno::test::TempDir& parent, const std::string& name, std::string runtime_dir)
      : folder_(parent.file(name)), runtime_dir_(std::move(runtime_dir)) {
    std::filesystem::create_directories(folder_ + "/bin");
    std::filesystem::copy_file(VARNO_PROGRAM_BIN, folder_ + "/varno");
    // The browser opener: records each address it was given.
    WriteFile(folder_ + "/bin/xdg-open",
              "#!/bin/sh\necho \"$1\" >> " + Quote(folder_ + "/opened") + "\n");
    ::chmod((folder_ + "/bin/xdg-open").c_str(), 0755);
  }

  // The program with `args` (after "-ui <the page's folder>"), run in its
  // folder; `extra_env` are further NAME=VALUE pairs.
  std::vector<std::string> command(const std::vector<std::string>& args,
                                   const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "-C",
                                     folder_,
                                     "PATH=" + folder_ + "/bin",
                                     "XDG_RUNTIME_DIR=" + runtime_dir_};
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    argv.push_back("./varno");
    argv.push_back("-ui");
    argv.push_back(VARNO_PROGRAM_DIR);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Starts a long-running instance; its standard output goes to `out_name`.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::string& out_name = "stdout") {
    ::unlink(file(".port").c_str());
    return std::make_unique<ChildProcess>(command(args), file(out_name));
  }

  // Runs the program to its end (at most 60 s); its exit code.
  int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    ChildProcess child(command(args, extra_env), file("run.out"));
    return child.wait(60s);
  }

  // Waits for the ".port" file and the API's status answer 200; the port.
  std::string wait_until_serving() const {
    std::string port;
    if (!varno::test::WaitFor([&] { return !(port = ReadFile(file(".port"))).empty(); })) return "";
    const std::string api = "http://127.0.0.1:" + port + "/api/status";
    const bool serving = varno::test::WaitFor([&] {
      return varno::test::RunCommand("curl -s -o /dev/null -w '%{http_code}' " + api).output ==
             "200";
    });
    return serving ? port : "";
  }

  std::string file(const std::string& name) const { return folder_ + "/" + name; }
  // The log of a background instance: "varno.log" in its folder.
  std::string log() const { return ReadFile(file("varno.log")); }

 private:
  std::string folder_;
  std::string runtime_dir_;
};

std::string program_http_code(const std::string& url) {
  return varno::test::RunCommand("curl -s -o /dev/null -w '%{http_code}' " + Quote(url)).output;
}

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
        EXPECT_NE(ReadFile(a.file("varno.log")).find("port file holds no port: not a port"),
                  std::string::npos);
        WriteFile(a.file(".port"), port);

        // Another installation with the same name is a second start too;
        // with "-cn other" it runs beside the first.
        program_copy b(dir, "b", runtime);
        EXPECT_EQ(b.run({}), 0) << ReadFile(b.file("run.out"));
        EXPECT_FALSE(FileExists(b.file(".port")));
        auto other = b.start({"-cn", "other"});
        const std::string other_port = b.wait_until_serving();
        ASSERT_FALSE(other_port.empty()) << other->output() << b.log();
        EXPECT_NE(other_port, port);
        EXPECT_EQ(program_http_code("http://127.0.0.1:" + port + "/api/status"), "200");

        // Both end on SIGTERM with 0.
        other->signal(SIGTERM);
        first->signal(SIGTERM);
        EXPECT_EQ(other->wait(20s), 0) << b.log();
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

        // A waiting installer, newer and signed: it is started and the
        // program ends with 0 before anything else runs.
        const auto& pki = varno::test::update::TestPki::get();
        const std::string record = dir.file("installer-record");
        const std::string payload = varno::test::update::RecordingInstaller("9.0.0.0", record);
        WriteFile(a.file("varno_installer.run"),
                  varno::test::update::WithSignature(payload, pki.sign(payload, "good-signer")));
        WriteFile(a.file("autoupdate.tmp"), "");
        // (The installer is a shell script: it needs the usual PATH.)
        EXPECT_EQ(a.run({}, {"SSL_CERT_FILE=" + pki.rootCa(), "PATH=/usr/bin:/bin"}), 0)
            << ReadFile(a.file("run.out"));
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

}  // namespace
