// What a person meets running the program `varno` itself, each case a real
// run of the program in a private network namespace (support/program_copy.h):
// "--help"; a named instance beside the default one in one folder; a start
// without a display from another folder; the tip route with ordinary JSON
// and a database another process holds; going live with tipping enabled
// first, watched by a second instance, with nothing on the output or in the
// log that is no fault; and a wallet address cleared while live, which later
// broadcasts do not announce.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/program_copy.h"
#include "support/update_fixtures.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::program_copy;
using varno::test::update::FileExists;
using varno::test::update::Quote;
using varno::test::update::ReadFile;
using varno::test::update::WriteFile;

const std::string kUserKeyOne = std::string(32, 'b') + std::string(32, '1');
const std::string kUserKeyTwo = std::string(32, 'c') + std::string(32, '2');
const char* const kUserTracker = "127.0.0.1:3004";

std::string user_link(const std::string& key) {
  return "magnet:?xt=urn:nuvrel:" + key + "&tr=" + kUserTracker;
}

// The REST API of one running instance, through curl.
class user_api {
 public:
  explicit user_api(std::string port) : origin_("http://127.0.0.1:" + std::move(port)) {}

  // The answer's body; `code` gets the status ("000" when none came within
  // `seconds`).
  std::string call(const std::string& method, const std::string& path, const std::string& body = "",
                   std::string* code = nullptr, int seconds = 20) const {
    std::string command = "curl -s --max-time " + std::to_string(seconds) + " -X " + method +
                          " -w '\\n%{http_code}' ";
    if (method != "GET") command += "-H " + Quote("Authorization: Bearer " + token()) + " ";
    if (!body.empty())
      command += "-H 'Content-Type: application/json' --data-binary " + Quote(body) + " ";
    const std::string output =
        varno::test::RunCommand(command + Quote(origin_ + "/api/" + path)).output;
    const size_t split = output.rfind('\n');
    if (code != nullptr) *code = split == std::string::npos ? output : output.substr(split + 1);
    return split == std::string::npos ? "" : output.substr(0, split);
  }
  nlohmann::json json(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
    return nlohmann::json::parse(call(method, path, body), nullptr, false);
  }

  const std::string& token() const {
    if (token_.empty()) {
      const auto answer = nlohmann::json::parse(
          varno::test::RunCommand("curl -s " + Quote(origin_ + "/api/token")).output, nullptr,
          false);
      if (answer.is_object()) token_ = answer.value("token", "");
    }
    return token_;
  }

  // The stream keys of the texts waiting for the page (GET "context" takes
  // them).
  std::vector<std::string> context_keys() const {
    std::vector<std::string> keys;
    const auto answer = json("GET", "context");
    if (answer.is_object() && answer.contains("data") && answer["data"].is_array())
      for (const auto& text : answer["data"])
        if (text.is_object()) keys.push_back(text.value("stream_key", ""));
    return keys;
  }

 private:
  std::string origin_;
  mutable std::string token_;
};

// The tracker program on kUserTracker, once it listens (null when it does
// not); its log in `dir`.
std::unique_ptr<ChildProcess> user_start_tracker(const varno::test::TempDir& dir) {
  auto tracker = std::make_unique<ChildProcess>(
      std::vector<std::string>{VARNO_TRACKER_PROGRAM, "--bind", kUserTracker},
      dir.file("tracker.log"));
  if (!varno::test::WaitFor(
          [&] { return tracker->output().find("listening") != std::string::npos; }))
    return nullptr;
  return tracker;
}

// A channel made through the API as the page makes one: its key and id.
struct user_channel {
  std::string id;
  std::string stream_key;
};

user_channel user_make_channel(const user_api& api, const std::string& name) {
  const auto answer = api.json(
      "POST", "channels",
      nlohmann::json{{"name", name}, {"username", "me"}, {"tracker_url", kUserTracker}}.dump());
  user_channel channel;
  if (answer.is_object()) {
    channel.id = answer.value("id", "");
    channel.stream_key = answer.value("stream_key", "");
  }
  return channel;
}

std::string user_percent_encode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

// The lines of `text` that hold `needle`.
std::vector<std::string> user_lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

std::string user_sql(const std::string& database, const std::string& sql) {
  return varno::test::RunCommand("sqlite3 " + Quote(database) + " " + Quote(sql)).output;
}

// A sanitized build's report in a program's output fails the test.
void user_expect_no_sanitizer_report(const std::string& output) {
  for (const char* report : {"Sanitizer", "runtime error"})
    EXPECT_EQ(output.find(report), std::string::npos) << output.substr(0, 4000);
}

// Every option the README names, each with the line "--help" gives it.
const char* const kUserOptions[] = {
    "-w",    "-b",      "-cn",    "-tr",       "-ui",     "-enablechatserver", "-l",     "-db",
    "-chat", "-kdebug", "-kinfo", "-kwarning", "-kerror", "-btcheck",          "-bench", "--help"};

TEST(ProgramUser, HelpPrintsEveryOptionOnALineOfItsOwnAndStartsNothing) {
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-user");
        program_copy a(dir, "a", dir.file(""));
        ChildProcess help(a.command({"--help"}), a.file("help.out"));
        ASSERT_EQ(help.wait(20s), 0) << help.output();
        const std::string text = help.output();
        const std::string readme = ReadFile(std::string(SHELL_TEST_DIR) + "/../../../README.md");
        for (const char* option : kUserOptions) {
          SCOPED_TRACE(option);
          EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\\n  ") + option + "[ ,]")))
              << text;
          EXPECT_NE(readme.find(std::string("`") + option), std::string::npos)
              << "the README does not name " << option;
        }
        // Nothing was opened or written: no log, no database, no ".port".
        for (const char* name : {"logs", "varno.db", ".port", "varno.log"})
          EXPECT_FALSE(FileExists(a.file(name))) << name;
      },
      60);
}

TEST(ProgramUser, ANamedInstanceBesideTheDefaultOneKeepsItsPortLogsAndLinksApart) {
  ASSERT_TRUE(varno::test::ProgramExists("sqlite3"));
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-user");
        program_copy a(dir, "a", dir.file(""));
        auto first = a.start({"-kinfo"});
        const std::string port = a.wait_until_serving();
        ASSERT_FALSE(port.empty()) << first->output() << a.log();
        auto named = a.start({"-kinfo", "-cn", "other"}, "stdout-other", "", a.file("other"));
        const std::string other_port = a.wait_until_serving(a.file("other"));
        ASSERT_FALSE(other_port.empty()) << named->output() << a.log("other");
        EXPECT_NE(port, other_port);
        // The default instance's ".port" still names the default instance.
        EXPECT_EQ(ReadFile(a.file(".port")), port);
        // Each has its own log: each names its own address only.
        const std::string gui = "127.0.0.1:" + port + "/gui/";
        const std::string other_gui = "127.0.0.1:" + other_port + "/gui/";
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return a.log().find(gui) != std::string::npos &&
                 a.log("other").find(other_gui) != std::string::npos;
        })) << a.log()
            << a.log("other");
        EXPECT_EQ(a.log().find(other_gui), std::string::npos) << a.log();
        EXPECT_EQ(a.log("other").find(gui), std::string::npos) << a.log("other");

        // A watch link for the named instance reaches it, and one for the
        // default instance the default one.
        const user_api api(port), other(other_port);
        EXPECT_EQ(a.run({"-cn", "other", "-w", user_link(kUserKeyOne)}), 0)
            << ReadFile(a.file("run.out"));
        EXPECT_EQ(a.run({"-w", user_link(kUserKeyTwo)}), 0) << ReadFile(a.file("run.out"));
        EXPECT_EQ(other.context_keys(), std::vector<std::string>{kUserKeyOne});
        EXPECT_EQ(api.context_keys(), std::vector<std::string>{kUserKeyTwo});

        // One database: a channel made through one is there for the other.
        const user_channel channel = user_make_channel(api, "Shared");
        ASSERT_FALSE(channel.stream_key.empty());
        const auto seen = other.json("GET", "channels/" + channel.id);
        EXPECT_TRUE(seen.is_object() && seen.value("stream_key", "") == channel.stream_key)
            << seen.dump();
        // Both write to it at once: every write answered 200 is kept, the
        // others were told (no write waits on the other's lock for long).
        std::vector<std::thread> writers;
        std::vector<std::string> answered[2];
        for (int w = 0; w < 2; ++w) {
          writers.emplace_back([&, w] {
            const user_api& to = w == 0 ? api : other;
            for (int i = 0; i < 15; ++i) {
              std::string code;
              const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
              to.call("PUT", "store/" + name, "\"" + name + "\"", &code);
              if (code == "200") answered[w].push_back(name);
              EXPECT_TRUE(code == "200" || code == "400") << code;
            }
          });
        }
        for (auto& writer : writers) writer.join();
        for (const auto& names : answered)
          for (const auto& name : names)
            EXPECT_EQ(user_sql(a.file("varno.db"),
                               "select count(*) from ui_store where path = '" + name + "'"),
                      "1\n")
                << name;
        EXPECT_GT(answered[0].size() + answered[1].size(), 0u);
        EXPECT_EQ(user_sql(a.file("varno.db"), "PRAGMA integrity_check;"), "ok\n");

        named->signal(SIGTERM);
        first->signal(SIGTERM);
        EXPECT_EQ(named->wait(20s), 0) << a.log("other");
        EXPECT_EQ(first->wait(20s), 0) << a.log();
        EXPECT_FALSE(FileExists(a.file("other/varno.db")));
        user_expect_no_sanitizer_report(first->output() + named->output());
      },
      180);
}

TEST(ProgramUser, WithoutADisplayTheDataFolderKeepsTheDatabaseAndLogWhereverItStarts) {
  ASSERT_TRUE(varno::test::ProgramExists("sqlite3"));
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-user");
        program_copy a(dir, "a", dir.file(""));
        for (const char* folder : {"elsewhere", "another", "background"})
          std::filesystem::create_directories(dir.file(folder));

        auto first = a.start({"-kinfo"}, "stdout", dir.file("elsewhere"));
        std::string port = a.wait_until_serving();
        ASSERT_FALSE(port.empty()) << first->output();
        const user_channel channel = user_make_channel(user_api(port), "Kept");
        ASSERT_FALSE(channel.stream_key.empty());
        first->signal(SIGTERM);
        ASSERT_EQ(first->wait(20s), 0);
        EXPECT_EQ(user_sql(a.file("varno.db"), "select name from channels"), "Kept\n");
        EXPECT_NE(a.log().find("Starting RTMP Server"), std::string::npos);
        for (const char* name : {"varno.db", "varno.log", ".port"})
          EXPECT_FALSE(FileExists(dir.file(std::string("elsewhere/") + name))) << name;

        // Started from another folder, it finds its channel.
        auto again = a.start({}, "stdout-again", dir.file("another"));
        port = a.wait_until_serving();
        ASSERT_FALSE(port.empty()) << again->output();
        const auto channels = user_api(port).json("GET", "channels");
        ASSERT_TRUE(channels.is_object() && channels.contains("data")) << channels.dump();
        ASSERT_EQ(channels["data"].size(), 1u) << channels.dump();
        EXPECT_EQ(channels["data"][0].value("stream_key", ""), channel.stream_key);
        again->signal(SIGTERM);
        ASSERT_EQ(again->wait(20s), 0);

        // With "-b" the log and database are as given, in the current folder.
        auto background = a.start({"-b"}, "stdout-b", dir.file("background"));
        ASSERT_FALSE(a.wait_until_serving().empty()) << background->output();
        background->signal(SIGTERM);
        ASSERT_EQ(background->wait(20s), 0);
        EXPECT_TRUE(FileExists(dir.file("background/varno.db")));
        EXPECT_TRUE(FileExists(dir.file("background/varno.log")));
      },
      120);
}

TEST(ProgramUser, TipRouteTakesOrdinaryJsonAndABusyDatabaseAnswersAtOnce) {
  ASSERT_TRUE(varno::test::ProgramExists("sqlite3"));
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-user");
        program_copy a(dir, "a", dir.file(""));
        auto running = a.start({"-kinfo"});
        const std::string port = a.wait_until_serving();
        ASSERT_FALSE(port.empty()) << running->output();
        const user_api api(port);

        // The wallet service's reply, spelled with blanks as JSON allows.
        const std::string reply = "{\"result\": true, \"amount\": 1500000, \"asset_name\": \"x\"}";
        std::string code;
        api.call("GET", "tip-transactions/1?body=" + user_percent_encode(reply), "", &code);
        EXPECT_EQ(code, "200");
        EXPECT_EQ(api.call("GET", "tip-transactions"), reply);

        ASSERT_FALSE(api.token().empty());
        // Another process holds the database: a write fails at once with a
        // clear answer instead of holding the program for seconds (the
        // limit below is well under the 5 s a statement used to wait), and
        // the program goes on answering.
        ChildProcess holder({"sqlite3", a.file("varno.db"), "BEGIN EXCLUSIVE;", ".shell echo held",
                             ".shell sleep 60"},
                            dir.file("holder.out"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return holder.output().find("held") != std::string::npos; }));
        const std::string settings =
            R"({"locale": "en", "viewer_name": "Ann", "darkmode": "false"})";
        const std::string refused = api.call("PUT", "settings", settings, &code, 4);
        EXPECT_EQ(code, "400") << refused;
        EXPECT_NE(refused.find("database is locked"), std::string::npos) << refused;
        EXPECT_EQ(varno::test::program_http_code("http://127.0.0.1:" + port + "/api/status"),
                  "200");
        holder.stop();
        api.call("PUT", "settings", settings, &code);
        EXPECT_EQ(code, "200");
        EXPECT_EQ(user_sql(a.file("varno.db"), "select viewer_name from settings"), "Ann\n");
        running->signal(SIGTERM);
        EXPECT_EQ(running->wait(20s), 0) << a.log();
      },
      120);
}

// A streamer enables tipping before going live, as the page does; ffmpeg
// publishes; a second instance watches and its page's wallet route names the
// streamer's wallet. No browser exists (the stand-in opener complains as
// xdg-open does): the program says so once, in its own words. No UPnP
// gateway exists (as on most networks). None of it, nor the clean exit, is
// logged as an error.
TEST(ProgramUser, GoingLiveWithTippingEnabledFirstIsQuietAndTheViewerSeesTheWallet) {
  for (const char* program : {"ffmpeg", "curl"}) ASSERT_TRUE(varno::test::ProgramExists(program));
  ASSERT_TRUE(varno::test::update::TestPki::get().ok())
      << varno::test::update::TestPki::get().log();
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-user");
        const auto tracker = user_start_tracker(dir);
        ASSERT_TRUE(tracker) << "the tracker did not start";

        // Installed as shipped: the installer root beside each program.
        const std::string installer_root = ReadFile(varno::test::update::TestPki::get().rootCa());
        program_copy s(dir, "streamer", dir.file(""));
        WriteFile(s.file("installer-root.pem"), installer_root);
        s.set_opener("echo \"$1\" >> " + Quote(s.file("opened")) +
                     "\nfor i in 1 2 3 4 5 6 7; do\n"
                     "  echo \"xdg-open: line $i: no method available for opening '$1'\" >&2\n"
                     "done\nexit 3\n");
        auto streamer = s.start({"-kinfo", "-tr", kUserTracker});
        const std::string port = s.wait_until_serving();
        ASSERT_FALSE(port.empty()) << streamer->output();
        const user_api api(port);
        const user_channel channel = user_make_channel(api, "Tips");
        ASSERT_FALSE(channel.stream_key.empty());
        const std::string wallet = "ZxTipWallet000000000000000000001";
        std::string code;
        api.call("POST", "enable-tipping", nlohmann::json{{"wallet_address", wallet}}.dump(),
                 &code);
        EXPECT_EQ(code, "200");
        api.call("PUT", "channels/" + channel.id, nlohmann::json{{"wallet_address", wallet}}.dump(),
                 &code);
        EXPECT_EQ(code, "200");

        ChildProcess publisher(varno::test::program_camera(channel.stream_key, 60),
                               dir.file("ffmpeg.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return s.log().find("starting transmission") != std::string::npos; }, 60s))
            << s.log();

        program_copy v(dir, "viewer", dir.file(""));
        WriteFile(v.file("installer-root.pem"), installer_root);
        auto viewer = v.start({"-kinfo", "-cn", "viewer"}, "stdout", "", v.file("viewer"));
        const std::string viewer_port = v.wait_until_serving(v.file("viewer"));
        ASSERT_FALSE(viewer_port.empty()) << viewer->output();
        ChildProcess player({"curl", "-s", "-N", "--max-time", "90", "-o", dir.file("watched.mp4"),
                             "http://127.0.0.1:" + viewer_port + "/api/stream/" +
                                 channel.stream_key + "?tracker_url=" + kUserTracker},
                            dir.file("player.log"));
        const user_api viewer_api(viewer_port);
        std::string seen;
        EXPECT_TRUE(varno::test::WaitFor(
            [&] {
              const auto answer = viewer_api.json("GET", "get-wallet?sender=viewer");
              seen = answer.is_object() ? answer.value("wallet_address", "") : "";
              return seen == wallet;
            },
            60s))
            << "the viewer's wallet route answers \"" << seen << "\"\n"
            << v.log("viewer");
        EXPECT_TRUE(varno::test::WaitFor([&] {
          std::error_code error;
          return std::filesystem::file_size(dir.file("watched.mp4"), error) > 0 && !error;
        })) << "the viewer's player got nothing";

        player.stop();
        publisher.stop();
        viewer->signal(SIGTERM);
        EXPECT_EQ(viewer->wait(20s), 0) << v.log("viewer");
        streamer->signal(SIGTERM);
        EXPECT_EQ(streamer->wait(20s), 0) << s.log();

        // The opener's complaints stay off the output; one line of ours
        // names the address.
        const std::string output = streamer->output();
        user_expect_no_sanitizer_report(output + viewer->output());
        EXPECT_EQ(output.find("no method available"), std::string::npos) << output;
        EXPECT_EQ(
            user_lines_with(output, "open http://127.0.0.1:" + port + "/gui/index.html").size(), 1u)
            << output;
        EXPECT_NE(ReadFile(s.file("opened")).find("http://127.0.0.1:" + port), std::string::npos)
            << "the opener was not tried";
        // Only faults are errors: a missing browser, a network without a
        // UPnP gateway and a clean exit are none.
        const std::string log = s.log();
        EXPECT_NE(log.find("signalThreadsCompleted"), std::string::npos) << log;
        std::string errors;
        for (const auto& line : user_lines_with(log, " ERROR ")) errors += line + "\n";
        EXPECT_EQ(errors, "");
      },
      240);
}

// The number of times `needle` stands in `text`.
size_t user_count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// A streamer clears the wallet address while live, as the page does (POST
// enable-tipping and PUT channels with an empty address). The running
// broadcast keeps the address it announced; the next one announces none, and
// so does one after the streamer's program restarted: a viewer of it gets no
// address. An address given while live is announced from then on.
TEST(ProgramUser, AClearedWalletIsNotAnnouncedByTheNextBroadcasts) {
  for (const char* program : {"ffmpeg", "curl"}) ASSERT_TRUE(varno::test::ProgramExists(program));
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-user");
        const auto tracker = user_start_tracker(dir);
        ASSERT_TRUE(tracker) << "the tracker did not start";

        program_copy s(dir, "streamer", dir.file(""));
        auto streamer = s.start({"-kinfo", "-tr", kUserTracker});
        std::string port = s.wait_until_serving();
        ASSERT_FALSE(port.empty()) << streamer->output();
        auto api = std::make_unique<user_api>(port);
        const user_channel channel = user_make_channel(*api, "Tips");
        ASSERT_FALSE(channel.stream_key.empty());
        auto set_wallet = [&](const std::string& wallet) {
          std::string code;
          api->call("POST", "enable-tipping", nlohmann::json{{"wallet_address", wallet}}.dump(),
                    &code);
          EXPECT_EQ(code, "200");
          api->call("PUT", "channels/" + channel.id,
                    nlohmann::json{{"wallet_address", wallet}}.dump(), &code);
          EXPECT_EQ(code, "200");
        };
        const std::string wallet = "ZxTipWallet000000000000000000001";
        set_wallet(wallet);

        program_copy v(dir, "viewer", dir.file(""));
        auto viewer = v.start({"-kinfo", "-cn", "viewer"}, "stdout", "", v.file("viewer"));
        const std::string viewer_port = v.wait_until_serving(v.file("viewer"));
        ASSERT_FALSE(viewer_port.empty()) << viewer->output();
        const user_api viewer_api(viewer_port);
        auto seen_wallet = [&] {
          const auto answer = viewer_api.json("GET", "get-wallet?sender=viewer");
          return answer.is_object() ? answer.value("wallet_address", "") : std::string("?");
        };
        // The tracker's answers to the viewer's peer about the bitrate and
        // the wallet, logged as they arrive.
        auto wallet_answers = [&] { return user_count(v.log("viewer"), "for command 24"); };

        // A broadcast (ffmpeg publishing until stopped), live once the
        // streamer said so.
        int broadcasts = 0;
        auto go_live = [&] {
          const size_t before = user_count(s.log(), "starting transmission");
          auto publisher = std::make_unique<ChildProcess>(
              varno::test::program_camera(channel.stream_key, 120),
              dir.file("ffmpeg" + std::to_string(++broadcasts) + ".log"));
          EXPECT_TRUE(varno::test::WaitFor(
              [&] { return user_count(s.log(), "starting transmission") > before; }, 60s))
              << s.log();
          return publisher;
        };
        auto end_broadcast = [&](std::unique_ptr<ChildProcess>& publisher) {
          const size_t before = user_count(s.log(), "Streamer session stopped");
          publisher->stop();
          EXPECT_TRUE(varno::test::WaitFor(
              [&] { return user_count(s.log(), "Streamer session stopped") > before; }, 60s))
              << s.log();
        };
        // A player of the viewer's page (a new one replaces the viewer's
        // session): once media came and the tracker answered the new
        // session about the wallet twice more, the address the viewer holds.
        // The answers are counted from the first media on: the session the
        // player replaced may log answers of its own until then. Under load
        // the new session's first answers can come late: the wait also ends
        // as soon as the address expected is held.
        int players = 0;
        std::unique_ptr<ChildProcess> player;
        auto watch_and_read_wallet = [&](const std::string& expected) {
          const std::string out = dir.file("watched" + std::to_string(++players) + ".mp4");
          player = std::make_unique<ChildProcess>(
              std::vector<std::string>{"curl", "-s", "-N", "--max-time", "240", "-o", out,
                                       "http://127.0.0.1:" + viewer_port + "/api/stream/" +
                                           channel.stream_key + "?tracker_url=" + kUserTracker},
              dir.file("player" + std::to_string(players) + ".log"));
          std::optional<size_t> answers;
          EXPECT_TRUE(varno::test::WaitFor(
              [&] {
                std::error_code error;
                if (!answers) {
                  if (std::filesystem::file_size(out, error) == 0 || error) return false;
                  answers = wallet_answers();
                }
                return wallet_answers() >= *answers + 2 && seen_wallet() == expected;
              },
              90s))
              << "no media, no answers about the wallet or not the address expected\n"
              << v.log("viewer");
          return seen_wallet();
        };

        // Live with the address: the viewer gets it.
        auto publisher = go_live();
        EXPECT_EQ(watch_and_read_wallet(wallet), wallet);
        // Cleared while live: the running broadcast keeps it, also for a
        // viewer that comes now.
        set_wallet("");
        player->stop();
        EXPECT_EQ(watch_and_read_wallet(wallet), wallet);

        // The broadcast ends and starts again: none is announced, also to the
        // viewer whose player goes on from the last broadcast to this one
        // (it held the address the last one announced).
        const size_t sessions = user_count(v.log("viewer"), "updated to new session id");
        end_broadcast(publisher);
        publisher = go_live();
        size_t answers_then = 0;
        EXPECT_TRUE(varno::test::WaitFor(
            [&] {
              if (answers_then == 0 &&
                  user_count(v.log("viewer"), "updated to new session id") > sessions)
                answers_then = wallet_answers();
              return answers_then != 0 && wallet_answers() >= answers_then + 2;
            },
            90s))
            << "the continuing viewer saw no new session or no answers about the wallet\n"
            << v.log("viewer");
        EXPECT_EQ(seen_wallet(), "") << v.log("viewer");
        player->stop();
        EXPECT_EQ(watch_and_read_wallet(""), "") << v.log("viewer");

        // The streamer's program restarts between two broadcasts: none.
        player->stop();
        end_broadcast(publisher);
        streamer->signal(SIGTERM);
        EXPECT_EQ(streamer->wait(20s), 0) << s.log();
        streamer = s.start({"-kinfo", "-tr", kUserTracker}, "stdout-next");
        port = s.wait_until_serving();
        ASSERT_FALSE(port.empty()) << streamer->output();
        api = std::make_unique<user_api>(port);
        publisher = go_live();
        EXPECT_EQ(watch_and_read_wallet(""), "") << v.log("viewer");

        // Tipping enabled while live: the viewer gets the new address.
        const std::string next_wallet = "ZxTipWallet000000000000000000002";
        set_wallet(next_wallet);
        EXPECT_TRUE(varno::test::WaitFor([&] { return seen_wallet() == next_wallet; }, 60s))
            << "the viewer's wallet route answers \"" << seen_wallet() << "\"";

        player->stop();
        publisher->stop();
        viewer->signal(SIGTERM);
        EXPECT_EQ(viewer->wait(20s), 0) << v.log("viewer");
        streamer->signal(SIGTERM);
        EXPECT_EQ(streamer->wait(20s), 0) << s.log();
        user_expect_no_sanitizer_report(streamer->output() + viewer->output());
      },
      420);
}

}  // namespace
