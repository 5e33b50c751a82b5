#include "webui/api_routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "WebuiHarness.h"
#include "webui/api_router.hpp"
#include "webui/json_body.hpp"
#include "webui/session_routes.hpp"
#include "webui/stream_routes.hpp"
#include "webui/webui.hpp"

namespace {

TEST(ApiRoutingTest, MatchRoute) {
  struct Case {
    const char* path;
    const char* pattern;
    bool fits;
  };
  const Case cases[] = {
      {"token", "token", true},
      {"token/", "token", false},
      {"Token", "token", false},
      {"", "token", false},
      {"", ":id", true},
      {"channels/", "channels/:id", true},
      {"channels/7/x", "channels/:id", false},
      {"stream//status", "stream/:stream_key/status", true},
      {"stream/a/b", "stream/:stream_key/status", false},
      {"x", "a:b", true},
      {"stream/abc", "stream/:stream_key", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_route(c.path, c.pattern), c.fits) << c.path << " ~ " << c.pattern;
}

TEST(ApiRoutingTest, RouteParams) {
  request_param_map params{{"id", "old"}};
  parse_route_params(params, "follows/7", "follows/:id");
  EXPECT_EQ(params.at("id"), "7");
  parse_route_params(params, "a/b", ":x/:x");
  EXPECT_EQ(params.at("x"), "b");
}

TEST(ApiRoutingTest, ParseQuery) {
  struct Case {
    const char* target;
    request_param_map expected;
  };
  const Case cases[] = {
      {"/api/x", {}},
      {"/api/x?", {}},
      {"/api/x?a=1&a=2", {{"a", "2"}}},
      {"/api/x?a=%20", {{"a", "%20"}}},
      {"/api/x?x=a+b", {{"x", "a+b"}}},
      {"/api/x?a=b=c", {{"a", "b"}}},
      {"/api/x?flag&&b=2&", {{"flag", ""}, {"b", "2"}}},
      {"/api/x?=v", {{"", "v"}}},
      {"/api/x?a=1?b=2", {{"a", "1?b"}}},
  };
  for (const auto& c : cases) {
    request_param_map params;
    parse_query(params, c.target);
    EXPECT_EQ(params, c.expected) << c.target;
  }
}

TEST(ApiRoutingTest, UtcTimestampForm) {
  const std::string stamp = utc_timestamp();
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
}

// The program's routes: the server's own and those its route groups
// register, whatever the order of registration.
TEST(ApiRoutingTest, TheProgramsRoutesAreRegistered) {
  const char* expected[] = {"token",
                            "status",
                            "stream/:stream_key",
                            "stream/:stream_key/status",
                            "stream/:stream_key",
                            "channels",
                            "channels/:id",
                            "channels",
                            "channels/:id",
                            "messages",
                            "messages",
                            "settings",
                            "settings",
                            "chat-server",
                            "chat-server/blocks",
                            "tip-transactions/:id",
                            "tip-transactions",
                            "enable-tipping",
                            "get-wallet",
                            "analytics",
                            "services",
                            "gundb",
                            "follows",
                            "follows/:id",
                            "follows",
                            "follows/:id",
                            "follows/:id",
                            "context",
                            "context"};
  const uint32_t methods[] = {2, 2, 2, 2, 1, 2, 2, 4, 5, 2, 4, 2, 5, 5, 4,
                              2, 2, 4, 2, 5, 2, 2, 2, 2, 4, 5, 1, 5, 2};
  std::vector<std::pair<unsigned, std::string>> wanted;
  for (std::size_t i = 0; i < 29; ++i) wanted.emplace_back(methods[i], expected[i]);

  webui_test::Harness h;
  stream_routes streams(*h.server, h.page, nullptr);
  session_routes others(h.db.get(), nullptr, &streams, h.page);
  webui_route_groups groups = others.groups();
  groups.push_back(&streams);
  h.server->set_route_groups(groups);
  std::vector<std::pair<unsigned, std::string>> registered;
  for (const auto& route : h.server->router().routes())
    registered.emplace_back(static_cast<unsigned>(route.method), route.pattern);
  std::sort(wanted.begin(), wanted.end());
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, wanted);
  h.server->set_route_groups({});
  // token, status, services, gundb, PUT and GET context
  EXPECT_EQ(h.server->router().routes().size(), 6u);
}

// Two routes of one method that could answer the same path are refused, so
// at most one route answers a request; other methods and other shapes are
// fine.
TEST(ApiRoutingTest, RouterRefusesRoutesThatOverlap) {
  namespace http = boost::beast::http;
  struct Case {
    http::verb method;
    const char* pattern;
    bool refused;
  };
  const Case cases[] = {
      {http::verb::get, "channels", true},        {http::verb::get, ":any", true},
      {http::verb::get, "channels/:other", true}, {http::verb::get, "channels/7", true},
      {http::verb::get, ":a/:b", true},           {http::verb::get, "stream/x/status", true},
      {http::verb::get, "channels/:id/x", false}, {http::verb::get, "channel", false},
      {http::verb::get, "stream/x", false},       {http::verb::get, "channels/", true},
      {http::verb::put, "channels", false},       {http::verb::delete_, "channels/:id", false},
  };
  for (const auto& c : cases) {
    api_router router;
    const api_handler none = [](webui&, const webui_session_ptr&) {};
    router.add(http::verb::get, "channels", none);
    router.add(http::verb::get, "channels/:id", none);
    router.add(http::verb::get, "stream/:stream_key/status", none);
    if (c.refused) {
      EXPECT_THROW(router.add(c.method, c.pattern, none), std::logic_error) << c.pattern;
      EXPECT_EQ(router.routes().size(), 3u) << c.pattern;
    } else {
      EXPECT_NO_THROW(router.add(c.method, c.pattern, none)) << c.pattern;
      ASSERT_NE(router.find(c.method, c.pattern), nullptr) << c.pattern;
      EXPECT_EQ(router.find(c.method, c.pattern)->pattern, c.pattern);
    }
  }
}

TEST(JsonBodyTest, WrittenForm) {
  boost::property_tree::ptree tree;
  EXPECT_EQ(write_json_text(tree), "{\n}\n");
  tree.push_back({"text", boost::property_tree::ptree(std::string("a/b\"c\\d\b\f\n\r\t\x01\x1f") +
                                                      "\xc3\xa9")});
  boost::property_tree::ptree list;
  list.push_back({"", boost::property_tree::ptree("1")});
  list.push_back({"", boost::property_tree::ptree("x")});
  tree.push_back({"list", list});
  EXPECT_EQ(write_json_text(tree),
            "{\n    \"text\": \"a\\/b\\\"c\\\\d\\b\\f\\n\\r\\t\\u0001\\u001F\xc3\xa9\",\n"
            "    \"list\": [\n        \"1\",\n        \"x\"\n    ]\n}\n");
}

TEST(JsonBodyTest, ReaderRefusals) {
  EXPECT_EQ(read_json_body("{\"a\": {\"b\": 5}}").get<std::string>("a.b"), "5");
  const std::string deep = std::string(10000, '{') + std::string(10000, '}');
  struct Case {
    std::string body;
    const char* message;  // nullptr: the reader's own text
  };
  const Case cases[] = {
      {"", nullptr},
      {"{", nullptr},
      {"{\"a\": 1} x", nullptr},
      {std::string("{\"a\": \"\0\"}", 10), nullptr},
      {"5", "JSON body must be an object"},
      {" \"s\"", "JSON body must be an object"},
      {"[{}]", "JSON body must be an object"},
      {"{\"a\":" + deep + "}", "JSON body nests too deeply"},
      {std::string(65, '[') + std::string(65, ']'), "JSON body nests too deeply"},
  };
  for (const auto& c : cases) {
    try {
      read_json_body(c.body);
      ADD_FAILURE() << "accepted: " << c.body.substr(0, 40);
    } catch (const std::runtime_error& e) {
      if (c.message != nullptr) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // Brackets inside strings do not count as nesting.
  EXPECT_NO_THROW(read_json_body("{\"a\": \"" + std::string(1000, '[') + "\"}"));
}

}  // namespace
