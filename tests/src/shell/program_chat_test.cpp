// Chat between real instances of the program `varno` in a private network
// namespace (support/program_copy.h): a streamer with its chat server and a
// named instance in the streamer's own folder ("-cn friend": the same
// database, so the same settings and channels) that starts watching the
// channel while it is offline. The friend has a chat identity of its own,
// its chat client connects once the broadcast announces the chat server,
// its lines reach the streamer, and its page is told "connected" only while
// it is. When the streamer's program restarts with its chat server on another
// port, the friend's chat client follows it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/Wait.h"
#include "support/program_copy.h"
#include "support/update_fixtures.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::update::Quote;

const char* const kChatProgramTracker = "127.0.0.1:3004";

// One REST call to the instance on `port` through curl; the answer parsed
// (discarded when it is not JSON). Calls other than GET carry `token`.
nlohmann::json chat_program_call(const std::string& port, const std::string& method,
                                 const std::string& path, const std::string& body = "",
                                 const std::string& token = "") {
  std::string command = "curl -s --max-time 20 -X " + method + " ";
  if (!token.empty()) command += "-H " + Quote("Authorization: Bearer " + token) + " ";
  if (!body.empty())
    command += "-H 'Content-Type: application/json' --data-binary " + Quote(body) + " ";
  command += Quote("http://127.0.0.1:" + port + "/api/" + path);
  return nlohmann::json::parse(varno::test::RunCommand(command).output, nullptr, false);
}

// What the viewer's GET "messages" says of its chat client, taking no line.
std::string chat_program_connected(const std::string& port) {
  const auto answer = chat_program_call(port, "GET", "messages?sender=viewer&limit=0");
  return answer.is_object() ? answer.value("connected", "no answer") : "no answer";
}

TEST(ProgramChat, ANamedInstanceInTheStreamersFolderWatchingFromOfflineChatsWithTheStreamer) {
  for (const char* program : {"ffmpeg", "curl"}) ASSERT_TRUE(varno::test::ProgramExists(program));
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-chat-program");
        ChildProcess tracker({VARNO_TRACKER_PROGRAM, "--bind", kChatProgramTracker},
                             dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return tracker.output().find("listening") != std::string::npos; }));

        varno::test::program_copy home(dir, "home", dir.file(""));
        auto streamer = home.start({"-kinfo", "-tr", kChatProgramTracker, "-enablechatserver"});
        const std::string port = home.wait_until_serving();
        ASSERT_FALSE(port.empty()) << streamer->output();
        auto friend_instance = home.start({"-kinfo", "-tr", kChatProgramTracker, "-cn", "friend"},
                                          "stdout-friend", "", home.file("friend"));
        const std::string friend_port = home.wait_until_serving(home.file("friend"));
        ASSERT_FALSE(friend_port.empty()) << friend_instance->output();

        // One database, two chat identities.
        const auto token = chat_program_call(port, "GET", "token");
        const auto friend_token = chat_program_call(friend_port, "GET", "token");
        ASSERT_TRUE(token.is_object() && friend_token.is_object());
        const std::string app_id = token.value("app_id", "");
        const std::string friend_app_id = friend_token.value("app_id", "");
        EXPECT_EQ(app_id.size(), 32u);
        EXPECT_EQ(friend_app_id.size(), 32u);
        EXPECT_NE(friend_app_id, app_id);

        const auto channel = chat_program_call(
            port, "POST", "channels",
            nlohmann::json{
                {"name", "Home"}, {"username", "streamer"}, {"tracker_url", kChatProgramTracker}}
                .dump(),
            token.value("token", ""));
        ASSERT_TRUE(channel.is_object()) << channel.dump();
        const std::string key = channel.value("stream_key", "");
        ASSERT_EQ(key.size(), 64u) << channel.dump();

        // The friend starts watching while the channel is offline.
        ChildProcess player({"curl", "-s", "-N", "--max-time", "360", "-D",
                             dir.file("player.headers"), "-o", dir.file("watched.mp4"),
                             "http://127.0.0.1:" + friend_port + "/api/stream/" + key +
                                 "?tracker_url=" + kChatProgramTracker},
                            dir.file("player.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return varno::test::update::ReadFile(dir.file("player.headers")).find("200") !=
                 std::string::npos;
        }));
        EXPECT_EQ(chat_program_connected(friend_port), "false");

        varno::test::TestPattern camera;
        camera.target = "rtmp://127.0.0.1:1935/app/" + key;
        camera.size = "320x240";
        camera.rate = 25;
        camera.gop = 25;
        camera.seconds = 150;
        camera.preset = "ultrafast";
        auto publisher = std::make_unique<ChildProcess>(camera.argv(), dir.file("ffmpeg.log"));

        // The broadcast announces its chat server: the friend connects by
        // itself, and its line reaches the streamer under its own app id.
        std::string connected;
        EXPECT_TRUE(varno::test::WaitFor(
            [&] { return (connected = chat_program_connected(friend_port)) == "true"; }, 120s))
            << connected << "\n"
            << home.log("friend");
        // The friend says `text` through its page's route.
        auto friend_says = [&](const std::string& text) {
          const auto posted = chat_program_call(
              friend_port, "POST", "messages?sender=viewer",
              nlohmann::json{{"message", text}, {"username", "friend"}, {"app_id", friend_app_id}}
                  .dump(),
              friend_token.value("token", ""));
          EXPECT_TRUE(posted.is_object()) << posted.dump();
        };
        // The line with `text` the streamer's page (on `streamer_port`) lists,
        // null while there is none.
        auto streamer_line = [&](const std::string& streamer_port, const std::string& text) {
          nlohmann::json line;
          const auto answer = chat_program_call(streamer_port, "GET", "messages?sender=streamer");
          if (answer.is_object() && answer["data"].is_array())
            for (const auto& each : answer["data"])
              if (each.value("message", "") == text) line = each;
          return line;
        };
        friend_says("hello from the friend");
        nlohmann::json line;
        EXPECT_TRUE(varno::test::WaitFor(
            [&] { return (line = streamer_line(port, "hello from the friend")).is_object(); }, 60s))
            << home.log() << home.log("friend");
        if (line.is_object()) {
          EXPECT_EQ(line.value("app_id", ""), friend_app_id);
          EXPECT_EQ(line.value("username", ""), "friend");
        }

        // The broadcast ends: the friend's page is told at once.
        publisher.reset();
        EXPECT_TRUE(varno::test::WaitFor(
            [&] { return chat_program_connected(friend_port) == "false"; }, 60s));

        // The streamer's program restarts while the friend watches on. Its
        // old chat port is taken meanwhile by a listener that is no chat
        // server (it takes connections and never reads), so the chat server
        // starts on the next port: the friend follows the endpoint the new
        // broadcast announces, and its line reaches the streamer.
        streamer->signal(SIGTERM);
        EXPECT_EQ(streamer->wait(20s), 0) << home.log();
        const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(squatter, 0);
        const int on = 1;
        ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in old_chat{};
        old_chat.sin_family = AF_INET;
        old_chat.sin_port = htons(31600);
        ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&old_chat), sizeof old_chat), 0);
        ASSERT_EQ(::listen(squatter, 64), 0);
        streamer =
            home.start({"-kinfo", "-tr", kChatProgramTracker, "-enablechatserver"}, "stdout-next");
        const std::string next_port = home.wait_until_serving();
        ASSERT_FALSE(next_port.empty()) << streamer->output();
        publisher = std::make_unique<ChildProcess>(camera.argv(), dir.file("ffmpeg-next.log"));
        EXPECT_TRUE(varno::test::WaitFor(
            [&] { return home.log("friend").find(":31601)") != std::string::npos; }, 120s))
            << "the friend was not told of the new chat server\n"
            << home.log("friend");
        friend_says("hello after the restart");
        EXPECT_TRUE(varno::test::WaitFor(
            [&] { return streamer_line(next_port, "hello after the restart").is_object(); }, 60s))
            << home.log() << home.log("friend");
        publisher.reset();
        ::close(squatter);

        player.stop();
        friend_instance->signal(SIGTERM);
        streamer->signal(SIGTERM);
        EXPECT_EQ(friend_instance->wait(20s), 0) << home.log("friend");
        EXPECT_EQ(streamer->wait(20s), 0) << home.log();
        const std::string output = streamer->output() + friend_instance->output();
        for (const char* report : {"Sanitizer", "runtime error"})
          EXPECT_EQ(output.find(report), std::string::npos) << output.substr(0, 4000);
      },
      420);
}

}  // namespace
