// The session as the program's start-up makes it, in a private network (it
// listens on 127.0.0.1:1935): the ".port" file, the installation's id, the
// channel's tracker re-synchronisation, the UI address, the stream routes
// over HTTP (a bad key answered 400 before any 200 header), a handler that
// throws on the session thread, and destruction while a player streams.
#include "session.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "varno/headless_platform.hpp"

namespace {

std::unique_ptr<session> session_make(const varno::test::TempDir& dir, platform_api* platform,
                                      int* completions = nullptr) {
  std::filesystem::create_directories(dir.file("ui"));
  return std::make_unique<session>(
      platform, nullptr,
      [completions](int code) {
        if (completions != nullptr && code == 0) ++*completions;
      },
      "", dir.path(), dir.file("varno.db"), dir.file("ui"), streamer_test::kTracker, false,
      "varno.localhost");
}

std::string session_curl(const std::string& arguments) {
  return varno::test::RunCommand("curl -s -i " + arguments).output;
}

TEST(SessionStart, PortFileUidUiAddressAndTrackerResync) {
  varno::test::RunInPrivateNetwork([] {
    varno::test::TempDir dir;
    headless_platform platform("true");
    std::string first_uid;
    int completions = 0;
    {
      auto s = session_make(dir, &platform, &completions);
      // The port's digits and nothing else.
      EXPECT_EQ(streamer_test::read_text(dir.file(".port")), std::to_string(s->web_port()));
      EXPECT_EQ(s->ui_url(),
                "http://127.0.0.1:" + std::to_string(s->web_port()) + "/gui/index.html");
      first_uid = s->uid();
      EXPECT_TRUE(std::regex_match(first_uid, std::regex("[0-9a-f]{32}"))) << first_uid;
      EXPECT_EQ(s->db().read_ui_store("/uid").data, first_uid);
      s->launch_ui();
      streamer_test::store_channel(s->db(), 3, "old-tracker:3004");
    }
    EXPECT_EQ(completions, 1);

    // A second start keeps the id; a tracker given on the command line is
    // written to channel 1 once, the other fields unchanged.
    app_settings& settings = app_settings::instance();
    settings.custom_tracker = true;
    settings.tracker = streamer_test::kTracker;
    {
      auto s = session_make(dir, &platform);
      EXPECT_EQ(s->uid(), first_uid);
      EXPECT_FALSE(settings.custom_tracker);
      const auto channel = s->db().read_channel("1");
      EXPECT_EQ(channel.at("tracker_url"), streamer_test::kTracker);
      EXPECT_EQ(channel.at("name"), "channel 3");
      EXPECT_EQ(channel.at("username"), "streamer");
      // A stored id that is not 32 hex digits is used as it stands.
      s->db().write_ui_store("/uid", "text/plain", "not-hex");
    }
    settings.tracker.clear();
    {
      auto s = session_make(dir, &platform);
      EXPECT_EQ(s->uid(), "not-hex");
    }
  });
}

TEST(SessionStart, StreamRoutesOverHttp) {
  varno::test::RunInPrivateNetwork([] {
    varno::test::TempDir dir;
    auto s = session_make(dir, nullptr);
    s->start();
    const std::string api = "http://127.0.0.1:" + std::to_string(s->web_port()) + "/api/";

    // A bad key: 400 with the message, and no 200 header before it.
    const std::string bad = session_curl(api + "stream/nothex?tracker_url=127.0.0.1:3004");
    EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
    EXPECT_EQ(bad.find("200 OK"), std::string::npos) << bad;
    EXPECT_NE(bad.find("\"message\": \"Stream key must be a 32 byte, hex-encoded string.\""),
              std::string::npos)
        << bad;
    EXPECT_EQ(s->run_on_session_thread([&] { return s->streams().current_viewer_session(); }),
              nullptr);

    // No player: no error.
    const std::string status = session_curl(api + "stream/abc/status");
    EXPECT_NE(status.find("\"error\": \"false\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"viewers_count\": \"0\""), std::string::npos) << status;
    EXPECT_EQ(status.find("error_code"), std::string::npos) << status;

    // DELETE answers the key even when nothing plays.
    const std::string token = s->web().token();
    const std::string deleted =
        session_curl("-X DELETE -H 'Authorization: Bearer " + token + "' " + api + "stream/x");
    EXPECT_NE(deleted.find("\"stream_key\": \"x\""), std::string::npos) << deleted;

    // A good key: the reply header at once, the swarm joined.
    const std::string key(64, 'a');
    const int player = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s->web_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(player, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "GET /api/stream/" + key +
        "?tracker_url=127.0.0.1:3004 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s->web_port()) +
        "\r\n\r\n";
    ASSERT_EQ(::send(player, request.data(), request.size(), 0), ssize_t(request.size()));
    std::string header;
    char byte = 0;
    while (header.find("\r\n\r\n") == std::string::npos && ::recv(player, &byte, 1, 0) == 1)
      header += byte;
    EXPECT_EQ(header, viewer_session::response_header);
    auto viewer = s->run_on_session_thread([&] { return s->streams().current_viewer_session(); });
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->get_stream_key(), key);
    viewer.reset();

    // A handler that throws on the session thread is logged; the thread
    // runs on.
    boost::asio::post(s->io_context(), [] { throw std::runtime_error("handler failed"); });
    EXPECT_EQ(s->run_on_session_thread([] { return 42; }), 42);

    // Destroying the session stops the player's reply: the player reads
    // the end of the connection.
    s.reset();
    pollfd p{player, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char rest[4096];
    ssize_t n = 0;
    while ((n = ::recv(player, rest, sizeof rest, 0)) > 0) {
    }
    EXPECT_LE(n, 0);
    ::close(player);
  });
}

}  // namespace
