// The settings, analytics, channel, follow, message, chat-server and tipping
// routes over real loopback connections with curl, wired to a real streamer
// session through the program's wiring, and the rows checked afterwards with
// the sqlite3 tool (rest_routes_curl.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "WebuiHarness.h"
#include "p2p/UpnpClient.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "varno/streamer_session.hpp"
#include "webui/session_routes.hpp"

namespace {

// A home network without a UPnP gateway: nothing leaves the machine.
class RestRoutesNoGateway final : public p2p::UpnpClientInterface {
 public:
  bool discover(p2p::UpnpGatewayInfo*) override { return false; }
  int getSpecificPortMappingEntry(const p2p::UpnpGatewayInfo&, const std::string&,
                                  const std::string&, p2p::UpnpMappingEntry*) override {
    return 1;
  }
  int addPortMapping(const p2p::UpnpGatewayInfo&, const std::string&, const std::string&,
                     const std::string&, const std::string&, const std::string&) override {
    return 1;
  }
  int deletePortMapping(const p2p::UpnpGatewayInfo&, const std::string&,
                        const std::string&) override {
    return 1;
  }
};

bool RestRoutesHasEvent(const std::vector<std::string>& events, const std::string& action) {
  return std::find(events.begin(), events.end(), "r2erude_client|" + action + "||") != events.end();
}

}  // namespace

TEST(RestRoutesCurlTest, EveryRouteOverLoopbackAndTheRowsStored) {
  ASSERT_TRUE(varno::test::ProgramExists("curl"))
      << "curl is not installed (scripts/setup.sh installs it)";
  ASSERT_TRUE(varno::test::ProgramExists("sqlite3"))
      << "sqlite3 is not installed (scripts/setup.sh installs it)";
  webui_test::Harness h;
  streamer_session_options options;
  options.upnp = std::make_shared<RestRoutesNoGateway>();
  streamer_session streamer(h.db.get(), nullptr, true, options);
  {
    session_routes routes(h.db.get(), &streamer, nullptr, h.page);
    h.server->set_route_groups(routes.groups());
    for (const char* text : {"m1", "m2", "m3"}) {
      live::proto::ChatMessage m;
      m.set_message(text);
      m.set_username("viewer");
      m.set_app_id("v1");
      m.set_visible(true);
      streamer.chat_receiver().receiveChatMessage(m);
    }
    h.run();
    varno::test::TempDir work("rest-routes-curl");
    const auto result = varno::test::RunCommand("bash " WEBUI_TEST_SCRIPTS "/rest_routes_curl.sh " +
                                                std::to_string(h.port()) + " " + h.token() + " " +
                                                work.path() + " " + h.db->path());
    EXPECT_EQ(result.exitCode, 0) << result.output;
    h.stop();
    h.server->set_route_groups({});
  }
  // What the routes left in the page state and the streamer session.
  EXPECT_FALSE(streamer.is_chat_server_enabled());
  EXPECT_EQ(h.page.streamer_bitrate, 2500);
  EXPECT_EQ(h.page.kept_chat_app_id, "a1");
  EXPECT_EQ(h.page.kept_chat_user_name, "me");
  EXPECT_EQ(h.page.kept_tip_reply, R"({"result":true,"amount":1500000,"fee":0})");
  std::deque<live::proto::ChatMessage> left;
  streamer.pop_chat_messages(left, 0);
  EXPECT_TRUE(left.empty()) << left.size() << " chat messages left in the queue";
  const auto events = h.events.events();
  for (const char* action :
       {"create_channel", "create_follow", "api_update_settings.error", "api_create_channel.error",
        "api_update_channel.error", "api_create_follow.error"}) {
    EXPECT_TRUE(RestRoutesHasEvent(events, action)) << action;
  }
  // Refusals of bodies before any work, and of analytics values, send nothing.
  EXPECT_FALSE(RestRoutesHasEvent(events, "api_create_message.error"));
  EXPECT_FALSE(RestRoutesHasEvent(events, "update_analytics.error"));
}
