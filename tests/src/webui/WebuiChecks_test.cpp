// The request checks and the routing of the web server, run through its
// request pipeline (the real parser, checks, routes and serializer) without
// a connection.
#include "webui/webui.hpp"

#include <gtest/gtest.h>

#include <set>

#include "WebuiHarness.h"
#include "varno/analytics_api.hpp"

namespace {

using webui_test::Answer;
using webui_test::Harness;

class WebuiChecksTest : public ::testing::Test {
 protected:
  Harness h;
};

TEST_F(WebuiChecksTest, StatusAnswerHasTheExactHeadAndBody) {
  const std::string bytes = h.answerBytes(h.request("GET", "/api/status"));
  const std::string body = "{\n    \"status\": \"ok\"\n}\n";
  EXPECT_EQ(bytes,
            "HTTP/1.1 200 OK\r\n"
            "Server: Boost.Beast/277\r\n"
            "Accept-Version: 2.3.0.49\r\n"
            "Api-Port: " +
                std::to_string(h.port()) +
                "\r\n"
                "Vary: Origin\r\n"
                "Content-Type: application/json\r\n"
                "Connection: close\r\n"
                "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "\r\n" +
                body);
}

TEST_F(WebuiChecksTest, TokenIs32LowercaseHexDigitsAndDiffersPerServer) {
  EXPECT_EQ(h.token().size(), 32u);
  EXPECT_EQ(h.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  Harness other;
  EXPECT_NE(h.token(), other.token());
}

struct CheckCase {
  const char* name;
  std::string (*request)(const Harness&);
  int status;
  const char* body;  // nullptr: not checked
  const char* order;
};

const CheckCase kCheckCases[] = {
    {"http10",
     [](const Harness& h) { return "GET /api/status HTTP/1.0\r\nHost: " + h.host() + "\r\n\r\n"; },
     505, "Only HTTP/1.1 is supported",
     "Server,Accept-Version,Api-Port,Content-Type,Connection,Content-Length"},
    {"http10_store",
     [](const Harness& h) { return "PUT /api/store/x HTTP/1.0\r\nHost: " + h.host() + "\r\n\r\n"; },
     505, "Only HTTP/1.1 is supported", nullptr},
    {"host_missing", [](const Harness&) { return std::string("GET /api/status HTTP/1.1\r\n\r\n"); },
     403, "", nullptr},
    {"host_localhost",
     [](const Harness& h) {
       return "GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(h.port()) +
              "\r\n\r\n";
     },
     403, "", "Server,Accept-Version,Api-Port,Content-Type,Connection,Content-Length"},
    {"host_without_port",
     [](const Harness&) {
       return std::string("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
     },
     403, "", nullptr},
    {"host_ui_with_port",
     [](const Harness& h) {
       return "GET /api/status HTTP/1.1\r\nHost: varno.localhost:" + std::to_string(h.port()) +
              "\r\n\r\n";
     },
     403, "", nullptr},
    {"ui_host_bare",
     [](const Harness&) {
       return std::string("GET /api/status HTTP/1.1\r\nHost: varno.localhost\r\n\r\n");
     },
     200, nullptr, nullptr},
    {"host_case_differs",
     [](const Harness&) {
       return std::string("GET /api/status HTTP/1.1\r\nHost: VARNO.localhost\r\n\r\n");
     },
     403, "", nullptr},
    {"origin_null",
     [](const Harness& h) { return h.request("GET", "/api/status", "Origin: null\r\n"); }, 403,
     "Unknown origin",
     "Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length"},
    {"origin_unlisted",
     [](const Harness& h) {
       return h.request("GET", "/api/status", "Origin: https://evil.example\r\n");
     },
     403, "Unknown origin", nullptr},
    {"origin_with_path",
     [](const Harness& h) {
       return h.request("GET", "/api/status", "Origin: https://www.varno.invalid/\r\n");
     },
     403, "Unknown origin", nullptr},
    {"origin_empty",
     [](const Harness& h) { return h.request("GET", "/api/status", "Origin:\r\n"); }, 200, nullptr,
     "Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length"},
    {"origin_listed",
     [](const Harness& h) {
       return h.request("GET", "/api/status", "Origin: https://wallet.varno.invalid\r\n");
     },
     200, nullptr,
     "Server,Accept-Version,Api-Port,Vary,Access-Control-Allow-Origin,Content-Type,Connection,"
     "Content-Length"},
    {"origin_loopback",
     [](const Harness& h) {
       return h.request("GET", "/api/status",
                        "Origin: http://127.0.0.1:" + std::to_string(h.port()) + "\r\n");
     },
     200, nullptr, nullptr},
    {"origin_ui_host",
     [](const Harness& h) {
       return h.request("GET", "/api/status", "Origin: http://varno.localhost\r\n");
     },
     200, nullptr, nullptr},
    {"cross_site_api",
     [](const Harness& h) {
       return h.request("GET", "/api/status", "Sec-Fetch-Site: cross-site\r\n");
     },
     403, "Unknown origin", nullptr},
    {"cross_site_listed_origin",
     [](const Harness& h) {
       return h.request("GET", "/api/status",
                        "Origin: https://www.varno.invalid\r\nSec-Fetch-Site: cross-site\r\n");
     },
     403, "Unknown origin",
     "Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length"},
    {"same_site_api",
     [](const Harness& h) {
       return h.request("GET", "/api/status", "Sec-Fetch-Site: same-origin\r\n");
     },
     200, nullptr, nullptr},
    {"cross_site_gui",
     [](const Harness& h) {
       return h.request("GET", "/gui/none.html", "Sec-Fetch-Site: cross-site\r\n");
     },
     404, "Not Found", nullptr},
    {"put_without_token",
     [](const Harness& h) { return h.request("PUT", "/api/context", "", "{}"); }, 401,
     "{\n    \"message\": \"Unauthorized\"\n}\n",
     "Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length"},
    {"put_wrong_token",
     [](const Harness& h) {
       return h.request("PUT", "/api/store/k",
                        "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n", "v");
     },
     401, nullptr, nullptr},
    {"put_bare_token",
     [](const Harness& h) {
       return h.request("PUT", "/api/store/k", "Authorization: " + h.token() + "\r\n", "v");
     },
     200, "", nullptr},
    {"put_bearer_token",
     [](const Harness& h) { return h.request("PUT", "/api/store/k", h.auth(), "v"); }, 200, "",
     nullptr},
    {"put_any_scheme",
     [](const Harness& h) {
       return h.request("PUT", "/api/store/k", "Authorization: Basic " + h.token() + "\r\n", "v");
     },
     200, "", nullptr},
    {"put_two_blanks",
     [](const Harness& h) {
       return h.request("PUT", "/api/store/k", "Authorization: Bearer  " + h.token() + "\r\n", "v");
     },
     401, nullptr, nullptr},
    {"put_token_prefix",
     [](const Harness& h) {
       return h.request("PUT", "/api/store/k",
                        "Authorization: Bearer " + h.token().substr(0, 31) + "\r\n", "v");
     },
     401, nullptr, nullptr},
    {"put_token_longer",
     [](const Harness& h) {
       return h.request("PUT", "/api/store/k", "Authorization: Bearer " + h.token() + "0\r\n", "v");
     },
     401, nullptr, nullptr},
    {"head_needs_no_token", [](const Harness& h) { return h.request("HEAD", "/api/status"); }, 404,
     nullptr, nullptr},
    {"delete_needs_token", [](const Harness& h) { return h.request("DELETE", "/api/store/k"); },
     401, nullptr, nullptr},
    {"preflight_without_token",
     [](const Harness& h) {
       return h.request("OPTIONS", "/api/store/k",
                        "Origin: http://varno.localhost\r\nAccess-Control-Request-Method: PUT\r\n");
     },
     401, nullptr, nullptr},
    {"preflight_with_token",
     [](const Harness& h) {
       return h.request(
           "OPTIONS", "/api/store/k",
           "Origin: http://varno.localhost\r\nAccess-Control-Request-Method: PUT\r\n" + h.auth());
     },
     204, "",
     "Server,Accept-Version,Api-Port,Vary,Access-Control-Allow-Origin,Access-Control-Allow-Methods,"
     "Connection"},
    {"preflight_empty_origin",
     [](const Harness& h) {
       return h.request("OPTIONS", "/api/store/k",
                        "Origin:\r\nAccess-Control-Request-Method: PUT\r\n" + h.auth());
     },
     204, "", "Server,Accept-Version,Api-Port,Vary,Access-Control-Allow-Methods,Connection"},
    {"options_without_request_method",
     [](const Harness& h) {
       return h.request("OPTIONS", "/api/store/k", "Origin: http://varno.localhost\r\n" + h.auth());
     },
     405, "", nullptr},
    {"gui_head", [](const Harness& h) { return h.request("HEAD", "/gui/index.html"); }, 405, "",
     "Server,Accept-Version,Api-Port,Vary,Connection,Content-Length"},
    {"gui_post", [](const Harness& h) { return h.request("POST", "/gui/index.html", h.auth()); },
     405, "", nullptr},
    {"gui_missing", [](const Harness& h) { return h.request("GET", "/gui/index.html"); }, 404,
     "Not Found", nullptr},
    {"gui_empty_path", [](const Harness& h) { return h.request("GET", "/gui/"); }, 404, "Not Found",
     nullptr},
    {"store_patch",
     [](const Harness& h) { return h.request("PATCH", "/api/store/k", h.auth(), "x"); }, 405, "",
     "Server,Accept-Version,Api-Port,Vary,Connection,Content-Length"},
    {"store_without_slash", [](const Harness& h) { return h.request("GET", "/api/store"); }, 404,
     "Not Found", nullptr},
    {"nothing_matches", [](const Harness& h) { return h.request("GET", "/index.html"); }, 404,
     "Not Found", "Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length"},
    {"api_root", [](const Harness& h) { return h.request("GET", "/api/"); }, 404, "Not Found",
     nullptr},
    {"token_post", [](const Harness& h) { return h.request("POST", "/api/token", h.auth()); }, 404,
     "Not Found", nullptr},
    {"token_trailing_slash", [](const Harness& h) { return h.request("GET", "/api/token/"); }, 404,
     nullptr, nullptr},
    {"token_case", [](const Harness& h) { return h.request("GET", "/api/Token"); }, 404, nullptr,
     nullptr},
};

TEST_F(WebuiChecksTest, CheckMatrix) {
  for (const auto& c : kCheckCases) {
    SCOPED_TRACE(c.name);
    const std::string raw = c.request(h);
    const Answer a = h.answer(raw);
    EXPECT_EQ(a.status, c.status) << a.head;
    ASSERT_FALSE(a.head.empty());
    EXPECT_EQ(a.head.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(a.header("Server"), "Boost.Beast/277");
    EXPECT_EQ(a.header("Accept-Version"), "2.3.0.49");
    EXPECT_EQ(a.header("Api-Port"), std::to_string(h.port()));
    if (c.body != nullptr && std::string(c.name).rfind("host_", 0) == 0 && c.status == 403) {
      EXPECT_EQ(a.body, "Host must be 127.0.0.1:" + std::to_string(h.port()));
    } else if (c.body != nullptr) {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.order != nullptr) {
      EXPECT_EQ(a.order(), c.order);
    }
  }
}

TEST_F(WebuiChecksTest, HeadAnswersCarryTheLengthButNoBody) {
  const std::string bytes = h.answerBytes(h.request("HEAD", "/api/status"));
  const Answer a = webui_test::ParseAnswer(bytes);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.header("Content-Length"), "9");
  EXPECT_EQ(a.body, "");
}

TEST_F(WebuiChecksTest, TokenComparisonIsCaseSensitive) {
  std::string upper = h.token();
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (upper == h.token()) upper[0] = upper[0] == '0' ? '1' : '0';
  EXPECT_EQ(
      h.answer(h.request("PUT", "/api/store/k", "Authorization: Bearer " + upper + "\r\n", "v"))
          .status,
      401);
}

TEST_F(WebuiChecksTest, AllowedOriginsAreAPerServerCopy) {
  const auto& origins = h.server->allowed_origins();
  ASSERT_EQ(origins.size(), 8u);
  EXPECT_EQ(origins[6], "http://127.0.0.1:" + std::to_string(h.port()));
  EXPECT_EQ(origins[7], "http://varno.localhost");
  Harness second;
  EXPECT_EQ(second.server->allowed_origins().size(), 8u);
  // The first server's loopback origin is not accepted by the second.
  const Answer a =
      second.answer(second.request("GET", "/api/status", "Origin: " + origins[6] + "\r\n"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(h.answer(h.request("GET", "/api/status", "Origin: " + origins[6] + "\r\n")).status,
            200);
}

TEST_F(WebuiChecksTest, ConstructionResetsTheCountersAndDestructionCompletes) {
  EXPECT_EQ(h.events.resets(), 0);  // the recording sink was installed after construction
  int code = -1;
  {
    webui server(
        h.io, h.dir.path(), h.db.get(), &h.platform, nullptr, [&code](int c) { code = c; }, false,
        "", "", "x");
  }
  EXPECT_EQ(code, 0);
}

// Every row of the route table, reached through the dispatcher with the
// request maps filled; the pattern is tested before the method.
TEST_F(WebuiChecksTest, RouteTableReachesEveryGroupHandler) {
  struct RouteCase {
    const char* method;
    const char* target;
    const char* handler;
  };
  const RouteCase cases[] = {
      {"GET", "/api/stream/abc?tracker_url=t&type=x", "api_stream"},
      {"GET", "/api/stream/abc/status?x=1", "api_read_stream_status"},
      {"GET", "/api/stream//status", "api_read_stream_status"},
      {"DELETE", "/api/stream/abc", "api_delete_stream"},
      {"GET", "/api/channels", "api_read_channels"},
      {"GET", "/api/channels/", "api_read_channel"},
      {"GET", "/api/channels/7", "api_read_channel"},
      {"POST", "/api/channels", "api_create_channel"},
      {"PUT", "/api/channels/7", "api_update_channel"},
      {"GET", "/api/messages?sender=viewer&limit=2", "api_read_messages"},
      {"POST", "/api/messages?sender=streamer", "api_create_message"},
      {"GET", "/api/settings", "api_read_settings"},
      {"PUT", "/api/settings", "api_update_settings"},
      {"PUT", "/api/chat-server", "api_update_chat_server"},
      {"POST", "/api/chat-server/blocks", "api_create_chat_server_blocks"},
      {"GET", "/api/tip-transactions/1?body=%7B%7D", "api_read_tip_transaction"},
      {"GET", "/api/tip-transactions", "api_read_tip_transactions"},
      {"POST", "/api/enable-tipping", "api_enable_tipping"},
      {"GET", "/api/get-wallet?sender=viewer", "api_get_wallet"},
      {"PUT", "/api/analytics", "update_analytics"},
      {"GET", "/api/follows", "api_read_follows"},
      {"GET", "/api/follows/7", "api_read_follow"},
      {"POST", "/api/follows", "api_create_follow"},
      {"PUT", "/api/follows/7", "api_update_follow"},
      {"DELETE", "/api/follows/7", "api_delete_follow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = h.answer(h.request(c.method, c.target, h.auth(), "{}"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.handler);
  }
  const auto& calls = h.groups.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].route_params.at("stream_key"), "abc");
  EXPECT_EQ(calls[0].query_params.at("tracker_url"), "t");
  EXPECT_EQ(calls[1].route_params.at("stream_key"), "abc");
  EXPECT_EQ(calls[1].query_params.at("x"), "1");
  EXPECT_EQ(calls[2].route_params.at("stream_key"), "");
  EXPECT_EQ(calls[5].route_params.at("id"), "");
  EXPECT_EQ(calls[15].query_params.at("body"), "%7B%7D");  // never decoded
  EXPECT_EQ(calls[24].route_params.at("id"), "7");
}

TEST_F(WebuiChecksTest, GroupRoutesWithoutAnImplementationAnswerNotFound) {
  h.server->set_route_groups({});
  for (const char* target : {"/api/stream/abc", "/api/settings", "/api/channels", "/api/follows",
                             "/api/messages", "/api/get-wallet"}) {
    const Answer a = h.answer(h.request("GET", target));
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "Not Found");
  }
}

TEST_F(WebuiChecksTest, MethodOfAnotherRowIsNotFound) {
  EXPECT_EQ(h.answer(h.request("PUT", "/api/stream/abc", h.auth(), "{}")).status, 404);
  EXPECT_EQ(h.answer(h.request("POST", "/api/status", h.auth(), "{}")).status, 404);
  EXPECT_TRUE(h.groups.calls().empty());
}

}  // namespace

namespace {

// With the program's analytics facade: construction resets its counters, and
// a guarded route's failure reaches it as an event (dropped here: sending is
// off).
TEST(WebuiFacadeTest, ConstructionResetsTheFacadeCounters) {
  varno::test::TempDir dir("webui-facade");
  database db(dir.file("varno.db"));
  boost::asio::io_context io;
  analytics_api facade(io);
  facade.increment_reset_count();
  facade.set_max_duration(12.5);
  webui server(io, dir.path(), &db, nullptr, &facade, {}, false, "", "", "varno.localhost");
  EXPECT_EQ(facade.reset_count(), 0);
  EXPECT_EQ(facade.max_duration(), 0.0);
  server.send_action("api_stream.error");
  EXPECT_EQ(facade.reports_in_flight(), 0u);
}

TEST(WebuiGuardedTest, FailureFormAnswers400AndSendsTheAction) {
  webui_test::Harness h;
  std::string out;
  auto s = std::make_shared<webui_session>(*h.server, boost::asio::ip::tcp::socket(h.io));
  s->capture_answer(&out);
  h.server->guarded(s, "api_stream.error", [] { throw std::runtime_error("bad/key"); });
  const auto a = webui_test::ParseAnswer(out);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, "{\n    \"message\": \"bad\\/key\"\n}\n");
  EXPECT_EQ(h.events.events(), std::vector<std::string>{"r2erude_client|api_stream.error||"});
}

}  // namespace
