// The settings, channel, follow, message and tipping routes through the
// server's request pipeline on a temporary database, the chat ends recorded.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rest_routes_fakes.h"
#include "support/Subprocess.h"
#include "varno/global_defaults.hpp"
#include "varno/stream_keys.hpp"

namespace {

using webui_test::ChatText;
using webui_test::PrettyObject;
using webui_test::RoutesHarness;

// The whole database as the sqlite3 tool dumps it.
std::string RestRoutesDump(const RoutesHarness& h) {
  const auto result = varno::test::RunCommand("sqlite3 -batch '" + h.db->path() + "' .dump");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

bool RestRoutesSent(const RoutesHarness& h, const std::string& action) {
  for (const auto& e : h.events.events())
    if (e == "r2erude_client|" + action + "||") return true;
  return false;
}

}  // namespace

TEST(RestRoutesPipelineTest, SettingsAcceptTheEightLocalesOnly) {
  RoutesHarness h;
  EXPECT_EQ(supported_languages,
            (std::set<std::string>{"en", "zh-CN", "zh-TW", "pt", "tr", "de", "ja", "ja_JP"}));
  for (const std::string locale : {"en", "zh-CN", "zh-TW", "pt", "tr", "de", "ja", "ja_JP"}) {
    const auto a = h.call("PUT", "/api/settings", "{\"locale\":\"" + locale + "\"}");
    EXPECT_EQ(a.status, 200) << locale;
    EXPECT_EQ(h.db->read_settings().at("locale"), locale);
  }
  for (const std::string locale : {"EN", "ja-JP", "", "en ", "fr", "zh"}) {
    const auto a = h.call("PUT", "/api/settings", "{\"locale\":\"" + locale + "\"}");
    EXPECT_EQ(a.status, 400) << locale;
    EXPECT_EQ(a.body, PrettyObject({{"locale", locale}}));
    EXPECT_EQ(h.db->read_settings().at("locale"), "ja_JP");
  }
}

TEST(RestRoutesPipelineTest, SettingsDarkModeAndTheNotFoundMarker) {
  RoutesHarness h;
  struct Case {
    std::string value;
    std::string stored;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{{"1", "true"},
                                         {"0", "false"},
                                         {"\"TRUE\"", "true"},
                                         {"true", "true"},
                                         {"\"False\"", "false"},
                                         {"\"yes\"", ""},
                                         {"2", ""},
                                         {"\" true\"", ""}}) {
    h.db->update_settings("en", "", "false", "");
    const auto a = h.call("PUT", "/api/settings", "{\"darkmode\":" + c.value + "}");
    if (c.stored.empty()) {
      EXPECT_EQ(a.status, 400) << c.value;
      EXPECT_EQ(h.db->read_settings().at("updated"), "") << c.value;
    } else {
      EXPECT_EQ(a.status, 200) << c.value;
      EXPECT_EQ(h.db->read_settings().at("darkmode"), c.stored) << c.value;
    }
  }
  // The marker as a value is stored, but the answer shows the stored name.
  h.db->update_settings("en", "Ann", "false", "");
  auto a = h.call("PUT", "/api/settings", R"({"viewer_name":"nodenotfound","id":"5"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(h.db->read_settings().at("viewer_name"), node_not_found);
  EXPECT_NE(a.body.find("\"viewer_name\": \"Ann\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"id\": \"1\""), std::string::npos) << a.body;
  // An empty object stores the row again with a new time.
  a = h.call("PUT", "/api/settings", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(h.db->read_settings().at("updated").size(), 20u);
  // Without the row both routes answer 404 with the empty object.
  ASSERT_EQ(
      varno::test::RunCommand("sqlite3 '" + h.db->path() + "' 'delete from settings'").exitCode, 0);
  EXPECT_EQ(h.call("GET", "/api/settings").status, 404);
  a = h.call("PUT", "/api/settings", "not json");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\n}\n");
}

TEST(RestRoutesPipelineTest, AnalyticsBitrate) {
  RoutesHarness h;
  EXPECT_EQ(h.call("PUT", "/api/analytics", R"({"streamer_bitrate":3000})").status, 200);
  EXPECT_EQ(h.page.streamer_bitrate, 3000);
  EXPECT_EQ(h.call("PUT", "/api/analytics", R"({"streamer_bitrate":""})").status, 200);
  EXPECT_EQ(h.call("PUT", "/api/analytics", R"({"other":1})").status, 200);
  EXPECT_EQ(h.page.streamer_bitrate, 3000);
  // The streamer's own preview is on: nothing changes, even for nonsense.
  h.page.streamer_view = true;
  EXPECT_EQ(h.call("PUT", "/api/analytics", R"({"streamer_bitrate":"abc"})").status, 200);
  EXPECT_EQ(h.call("PUT", "/api/analytics", R"({"streamer_bitrate":"12"})").status, 200);
  EXPECT_EQ(h.page.streamer_bitrate, 3000);
  EXPECT_TRUE(h.events.events().empty());
}

TEST(RestRoutesPipelineTest, ChannelsHaveFreshKeysFromTheStoredSeed) {
  RoutesHarness h;
  const std::string body =
      R"({"name":"A","stream_key":"mine","created":"then","id":"77","extra":{"k":"v"}})";
  const auto first = h.call("POST", "/api/channels", body);
  const auto second = h.call("POST", "/api/channels", body);
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201);
  EXPECT_NE(first.body, second.body);
  EXPECT_NE(first.body.find("\"id\": \"1\""), std::string::npos);
  EXPECT_NE(first.body.find("\"extra\": {\n        \"k\": \"v\"\n    }"), std::string::npos)
      << first.body;
  const db_row row = h.db->read_channel("1");
  EXPECT_NE(first.body.find("\"stream_key\": \"" + row.at("stream_key") + "\""), std::string::npos);
  // The stored seed gives the answered key.
  const db_row seeded = h.db->read_channel_by_stream_key(row.at("stream_key"));
  std::array<uint8_t, 32> seed{};
  ASSERT_TRUE(parse_hex_key(seeded.at("swarm_key_seed"), seed));
  stream_keys keys;
  ASSERT_TRUE(make_stream_keys(keys, seed.data(), seed.size(), false));
  EXPECT_EQ(stream_key_to_hex(keys), row.at("stream_key"));
  EXPECT_EQ(first.body.find(seeded.at("swarm_key_seed")), std::string::npos);
  // An empty tracker is kept and refused by the database.
  const auto refused = h.call("POST", "/api/channels", R"({"name":"B","tracker_url":""})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, PrettyObject({{"message", "constraint failed"}}));
  EXPECT_EQ(h.db->read_channels().size(), 2u);
  // The marker as a value keeps the stored column in the answer.
  const auto updated =
      h.call("PUT", "/api/channels/1", R"({"username":"nodenotfound","stream_key":"x"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(h.db->read_channel("1").at("username"), node_not_found);
  EXPECT_EQ(h.db->read_channel("1").at("stream_key"), row.at("stream_key"));
  EXPECT_NE(updated.body.find("\"username\": \"\""), std::string::npos) << updated.body;
  EXPECT_NE(updated.body.find("\"stream_key\": \"x\""), std::string::npos) << updated.body;
}

TEST(RestRoutesPipelineTest, FollowsChangeTheirKeyAndAnswerMissingIds) {
  RoutesHarness h;
  ASSERT_EQ(h.call("POST", "/api/follows", R"({"stream_key":"k","tracker_url":"t"})").status, 201);
  EXPECT_EQ(h.call("PUT", "/api/follows/1", R"({"stream_key":"k2"})").status, 200);
  EXPECT_EQ(h.db->read_follow("1").at("stream_key"), "k2");
  EXPECT_EQ(h.call("PUT", "/api/follows/1", R"({"stream_key":""})").status, 400);
  EXPECT_EQ(h.db->read_follow("1").at("stream_key"), "k2");
  for (const std::string id : {"5", "abc", "", "1%20"}) {
    EXPECT_EQ(h.call("GET", "/api/follows/" + id).body, "{\n}\n") << id;
    EXPECT_EQ(h.call("PUT", "/api/follows/" + id, "{}").status, 404) << id;
    EXPECT_EQ(h.call("DELETE", "/api/follows/" + id).status, 404) << id;
  }
  EXPECT_TRUE(RestRoutesSent(h, "api_update_follow.error"));
}

TEST(RestRoutesPipelineTest, MessagesTakeOnlyWhatTheyAnswer) {
  struct Case {
    std::string query;
    int queued;
    int answered;
    std::vector<int> pops;  // the counts asked of the queue
  };
  const std::vector<Case> cases = {
      {"", 60, 50, {50}},          {"&limit=2", 5, 2, {2}},   {"&limit=0", 5, 0, {}},
      {"&limit=-1", 60, 50, {50}}, {"&limit=+3x", 5, 3, {3}}, {"&limit=500", 60, 50, {50}},
      {"&limit=7", 3, 3, {7}},
  };
  for (const auto& c : cases) {
    RoutesHarness h;
    auto& streamer = h.ends.streamer_end;
    for (int i = 0; i < c.queued; ++i) streamer.queue.push_back(ChatText("m" + std::to_string(i)));
    const auto a = h.call("GET", "/api/messages?sender=streamer" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    int written = 0;
    for (std::size_t at = a.body.find("\"message\""); at != std::string::npos;
         at = a.body.find("\"message\"", at + 1))
      ++written;
    EXPECT_EQ(written, c.answered) << c.query;
    EXPECT_EQ(streamer.pop_counts, c.pops) << c.query;
    EXPECT_EQ(static_cast<int>(streamer.queue.size()), c.queued - c.answered)
        << c.query << ": messages lost";
  }
  // A limit that is no number (the query is not URL-decoded) takes nothing.
  RoutesHarness h;
  h.ends.streamer_end.queue.push_back(ChatText("kept"));
  for (const std::string limit : {"%2B3", "x", "", "99999999999"}) {
    const auto a = h.call("GET", "/api/messages?sender=streamer&limit=" + limit);
    EXPECT_EQ(a.status, 400) << limit;
    EXPECT_EQ(a.body.rfind("{\n    \"message\": \"", 0), 0u) << a.body;
  }
  EXPECT_EQ(h.ends.streamer_end.queue.size(), 1u);
}

TEST(RestRoutesPipelineTest, MessagesOfTheViewerEnd) {
  RoutesHarness h;
  EXPECT_EQ(h.call("GET", "/api/messages?sender=viewer").body,
            PrettyObject({{"connected", "false"}, {"data", ""}}));
  h.ends.viewer = std::make_shared<webui_test::FakeViewerEnd>();
  h.ends.viewer->queue.push_back(ChatText("a/b", "x", "u", false));
  const auto a = h.call("GET", "/api/messages?sender=viewer");
  EXPECT_NE(a.body.find("\"connected\": \"true\""), std::string::npos);
  EXPECT_NE(a.body.find("\"message\": \"a\\/b\",\n            \"username\": \"u\",\n            "
                        "\"app_id\": \"x\""),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("\"visible\": \"false\""), std::string::npos);
  // Sent as the viewer: to the viewer end only; an empty text sends nothing
  // but still names the sender of later tips.
  EXPECT_EQ(h.call("POST", "/api/messages?sender=viewer",
                   R"({"message":"hi","app_id":"a","username":"u"})")
                .status,
            201);
  EXPECT_EQ(h.call("POST", "/api/messages?sender=viewer", R"({"message":"","app_id":"a2"})").status,
            201);
  ASSERT_EQ(h.ends.viewer->sent.size(), 1u);
  EXPECT_EQ(h.ends.viewer->sent[0].message(), "hi");
  EXPECT_TRUE(h.ends.viewer->sent[0].visible());
  EXPECT_FALSE(h.ends.viewer->sent[0].has_kind());
  EXPECT_TRUE(h.ends.streamer_end.sent.empty());
  EXPECT_EQ(h.page.kept_chat_app_id, "a2");
  EXPECT_EQ(h.page.kept_chat_user_name, "");
}

TEST(RestRoutesPipelineTest, MessageSendFailureAnswers400) {
  RoutesHarness h;
  h.ends.streamer_end.fail_sends = true;
  const auto a = h.call("POST", "/api/messages?sender=streamer", R"({"message":"hi"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, PrettyObject({{"message", "transmitters gone"}}));
  EXPECT_TRUE(RestRoutesSent(h, "api_create_message.error"));
}

// The streamer's chat reaches viewers only while chat is on and its server
// listens on a port (it runs only while live, and not when no port was
// free); the page tells those two apart by "enabled".
TEST(RestRoutesPipelineTest, TheStreamersChatIsConnectedOnlyWhileItsServerListens) {
  const struct {
    bool enabled;
    bool listening;
    const char* connected;
  } cases[] = {{true, true, "true"},
               {true, false, "false"},
               {false, true, "false"},
               {false, false, "false"}};
  for (const auto& c : cases) {
    RoutesHarness h;
    h.ends.streamer_end.enabled = c.enabled;
    h.ends.streamer_end.listening = c.listening;
    EXPECT_EQ(
        h.call("GET", "/api/messages?sender=streamer").body,
        PrettyObject(
            {{"connected", c.connected}, {"data", ""}, {"enabled", c.enabled ? "true" : "false"}}))
        << c.enabled << " " << c.listening;
  }
}

TEST(RestRoutesPipelineTest, ChatServerIsDisabledOnlyByTrue) {
  for (const std::string value : {"false", "\"TRUE\"", "\" true\"", "1", "{}", "null"}) {
    RoutesHarness h;
    EXPECT_EQ(h.call("PUT", "/api/chat-server", "{\"disabled\":" + value + "}").status, 200)
        << value;
    EXPECT_EQ(h.ends.streamer_end.stops, 0) << value;
    EXPECT_TRUE(h.ends.streamer_end.enabled) << value;
  }
  for (const std::string value : {"true", "\"true\""}) {
    RoutesHarness h;
    EXPECT_EQ(h.call("PUT", "/api/chat-server", "{\"disabled\":" + value + "}").status, 200)
        << value;
    EXPECT_EQ(h.ends.streamer_end.stops, 1) << value;
    EXPECT_FALSE(h.ends.streamer_end.enabled) << value;
    EXPECT_EQ(h.call("GET", "/api/messages?sender=streamer").body,
              PrettyObject({{"connected", "false"}, {"data", ""}, {"enabled", "false"}}));
  }
  RoutesHarness h;
  EXPECT_EQ(h.call("POST", "/api/chat-server/blocks", "{}").status, 200);
  EXPECT_EQ(h.ends.streamer_end.blocks, std::vector<std::string>{""});
}

TEST(RestRoutesPipelineTest, TipsBecomeKindOneMessages) {
  RoutesHarness h;
  h.ends.viewer = std::make_shared<webui_test::FakeViewerEnd>();
  ASSERT_EQ(h.call("POST", "/api/messages?sender=viewer",
                   R"({"message":"","app_id":"me1","username":"Me"})")
                .status,
            201);
  struct Case {
    std::string encoded;
    std::string kept;
    std::string text;  // "-": nothing sent
  };
  const std::vector<Case> cases = {
      {"%7B%22result%22%3Atrue%2C%22amount%22%3A1500000%2C%22f%22%3A0%7D",
       R"({"result":true,"amount":1500000,"f":0})", "1.500000 ZOL"},
      {"%7B%22result%22%3Afalse%2C%22amount%22%3A1%2C%22f%22%3A0%7D",
       R"({"result":false,"amount":1,"f":0})", "-"},
      {"%7B%22result%22%3Atrue%2C%22amount%22%3A25%7D", R"({"result":true,"amount":25})", ""},
      {"not%20json", "not json", "-"},
      {"%7B%22result%22:true,%22amount%22:1+2,%22f%22:0%7D",
       R"({"result":true,"amount":1+2,"f":0})", "-"},
  };
  for (const auto& c : cases) {
    h.ends.viewer->sent.clear();
    const auto a = h.call("GET", "/api/tip-transactions/1?body=" + c.encoded);
    EXPECT_EQ(a.status, 200) << c.encoded;
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.has("Content-Type"));
    EXPECT_EQ(h.page.kept_tip_reply, c.kept);
    EXPECT_EQ(h.call("GET", "/api/tip-transactions").body, c.kept);
    if (c.text == "-") {
      EXPECT_TRUE(h.ends.viewer->sent.empty()) << c.encoded;
      continue;
    }
    ASSERT_EQ(h.ends.viewer->sent.size(), 1u) << c.encoded;
    const auto& tip = h.ends.viewer->sent[0];
    EXPECT_EQ(tip.message(), c.text);
    EXPECT_EQ(tip.kind(), 1u);
    EXPECT_TRUE(tip.visible());
    EXPECT_EQ(tip.app_id(), "me1");
    EXPECT_EQ(tip.username(), "Me");
  }
  // A succeeded reply whose amount is no number is refused and not kept.
  const auto refused =
      h.call("GET",
             "/api/tip-transactions/"
             "1?body=%7B%22result%22%3A1%2C%22amount%22%3A%22%205%22%2C%22f%22%3A0%7D");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(h.page.kept_tip_reply, cases.back().kept);
  EXPECT_TRUE(h.events.events().empty());
}

TEST(RestRoutesPipelineTest, WalletBothWays) {
  RoutesHarness h;
  EXPECT_EQ(h.call("GET", "/api/get-wallet?sender=viewer").body, "{\n}\n");
  h.ends.viewer = std::make_shared<webui_test::FakeViewerEnd>();
  h.ends.viewer->wallet = "W";
  EXPECT_EQ(h.call("GET", "/api/get-wallet?sender=viewer").body,
            PrettyObject({{"wallet_address", "W"}}));
  EXPECT_EQ(h.call("GET", "/api/get-wallet?sender=streamer").body, "{\n}\n");
  EXPECT_EQ(h.call("POST", "/api/enable-tipping", "{}").status, 200);
  EXPECT_EQ(h.ends.streamer_end.wallets, std::vector<std::string>{""});
  // The channel the page shows goes with the address.
  EXPECT_EQ(
      h.call("POST", "/api/enable-tipping", R"({"wallet_address":"w","stream_key":"k"})").status,
      200);
  EXPECT_EQ(h.ends.streamer_end.wallet_keys, (std::vector<std::string>{"", "k"}));
  h.ends.streamer_end.fail_wallet = true;
  const auto a = h.call("POST", "/api/enable-tipping", R"({"wallet_address":"w"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, PrettyObject({{"message", "no peer"}}));
  EXPECT_TRUE(h.events.events().empty());
}

TEST(RestRoutesPipelineTest, HostileBodiesAnswer400AndChangeNothing) {
  RoutesHarness h;
  ASSERT_EQ(h.call("POST", "/api/channels", R"({"name":"c"})").status, 201);
  ASSERT_EQ(h.call("POST", "/api/follows", R"({"stream_key":"k","tracker_url":"t"})").status, 201);
  ASSERT_EQ(h.call("POST", "/api/messages", R"({"app_id":"keep","username":"keep"})").status, 201);
  h.page.streamer_bitrate = 11;
  const std::string before = RestRoutesDump(h);
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(10000, '}');
  const std::vector<std::string> bodies = {
      "not json",
      "",
      "5",
      "\"text\"",
      "[{\"name\":\"x\"}]",
      "null",
      deep,
      std::string(10000, '[') + std::string(10000, ']'),
      R"({"name":"a","name":"b","stream_key":"k","tracker_url":"t","message":"m","disabled":true})",
      R"({"name":"a","x":{"k":1,"k":2},"stream_key":"k","tracker_url":"t","disabled":true})",
      std::string(
          "{\"name\":\"a\0b\",\"stream_key\":\"k\",\"tracker_url\":\"t\",\"disabled\":true}", 63),
      R"({"name":"a\u0000b","stream_key":"k","tracker_url":"t","message":"m","app_id":"z","disabled":true})",
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"PUT", "/api/settings"},
      {"PUT", "/api/analytics"},
      {"POST", "/api/channels"},
      {"PUT", "/api/channels/1"},
      {"POST", "/api/follows"},
      {"PUT", "/api/follows/1"},
      {"POST", "/api/messages?sender=streamer"},
      {"PUT", "/api/chat-server"},
      {"POST", "/api/chat-server/blocks"},
      {"POST", "/api/enable-tipping"},
  };
  for (const auto& [method, target] : routes) {
    for (const auto& body : bodies) {
      const auto a = h.call(method, target, body);
      EXPECT_EQ(a.status, 400) << method << " " << target << " " << body.substr(0, 30);
      EXPECT_EQ(a.header("Content-Type"), "application/json");
      EXPECT_EQ(a.body.rfind("{\n    \"message\": \"", 0), 0u) << a.body;
    }
  }
  EXPECT_EQ(RestRoutesDump(h), before);
  EXPECT_EQ(h.page.streamer_bitrate, 11);
  EXPECT_EQ(h.page.kept_chat_app_id, "keep");
  const auto& streamer = h.ends.streamer_end;
  EXPECT_TRUE(streamer.sent.empty());
  EXPECT_TRUE(streamer.blocks.empty());
  EXPECT_TRUE(streamer.wallets.empty());
  EXPECT_EQ(streamer.stops, 0);
  EXPECT_TRUE(streamer.enabled);
}
