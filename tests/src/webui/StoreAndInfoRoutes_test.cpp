// The UI key-value store and the token, status, services, gundb and context
// routes against a real database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "WebuiHarness.h"
#include "basis/Text.h"
#include "support/Subprocess.h"
#include "webui/rest_routes.hpp"

namespace {

using webui_test::Answer;
using webui_test::Harness;

class StoreRoutesTest : public ::testing::Test {
 protected:
  Answer put(const std::string& key, const std::string& body, const std::string& extra = {}) {
    return h.answer(h.request("PUT", "/api/store/" + key, h.auth() + extra, body));
  }
  Answer get(const std::string& target) {
    return h.answer(h.request("GET", "/api/store/" + target));
  }
  Harness h;
};

TEST_F(StoreRoutesTest, PutThenGetKeepsTypeAndBytes) {
  const std::string data = std::string("{\"a\":1}\0\xff", 9);
  const Answer stored = put("prefs", data, "Content-Type: application/json\r\n");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "");
  EXPECT_EQ(stored.order(), "Server,Accept-Version,Api-Port,Vary,Connection,Content-Length");
  const Answer read = get("prefs");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.header("Content-Type"), "application/json");
  EXPECT_EQ(read.body, data);
  EXPECT_EQ(read.order(),
            "Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length");
}

TEST_F(StoreRoutesTest, EdgeCases) {
  // Without a Content-Type the stored type reads as octet-stream.
  EXPECT_EQ(h.answer(h.request("POST", "/api/store/raw", h.auth(), "abc")).status, 200);
  EXPECT_EQ(get("raw").header("Content-Type"), "application/octet-stream");
  // An empty body reads as missing.
  EXPECT_EQ(put("empty", "").status, 200);
  const Answer empty = get("empty");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.has("Content-Type"));
  // A query is not part of the key; a '/' is.
  EXPECT_EQ(put("a/b", "nested").status, 200);
  EXPECT_EQ(get("a/b?x=1").body, "nested");
  EXPECT_EQ(get("a").status, 404);
  // The empty key is a key.
  EXPECT_EQ(put("", "root").status, 200);
  EXPECT_EQ(get("").body, "root");
  // Delete, also of a key never stored.
  EXPECT_EQ(h.answer(h.request("DELETE", "/api/store/a/b", h.auth())).status, 200);
  EXPECT_EQ(get("a/b").status, 404);
  EXPECT_EQ(h.answer(h.request("DELETE", "/api/store/never", h.auth())).status, 200);
  // Writing needs the token, reading does not.
  EXPECT_EQ(h.answer(h.request("PUT", "/api/store/x", "", "v")).status, 401);
  EXPECT_EQ(h.answer(h.request("POST", "/api/store/x", "", "v")).status, 401);
  EXPECT_EQ(h.answer(h.request("DELETE", "/api/store/x")).status, 401);
  EXPECT_EQ(get("x").status, 404);
}

TEST_F(StoreRoutesTest, UidKeyHasTwoSlashesAndFeedsTheTokenRoute) {
  const Answer before = h.answer(h.request("GET", "/api/token"));
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "{\n    \"token\": \"" + h.token() +
                             "\",\n    \"app_id\": \"\",\n    \"instance\": \"\"\n}\n");
  h.db->write_ui_store("/uid", "", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(get("/uid").body, "0123456789abcdef0123456789abcdef");
  const Answer after = h.answer(h.request("GET", "/api/token"));
  EXPECT_EQ(after.body, "{\n    \"token\": \"" + h.token() +
                            "\",\n    \"app_id\": \"0123456789abcdef0123456789abcdef\",\n"
                            "    \"instance\": \"\"\n}\n");
}

// A named instance ("-cn friend") keeps its id under "/uid/friend", and its
// page learns its name: what is its own (its name in chat) it keeps apart
// from the settings it shares with the other instances.
TEST_F(StoreRoutesTest, ANamedInstancesTokenRouteNamesIt) {
  h.db->write_ui_store("/uid/friend", "", "fedcba9876543210fedcba9876543210");
  h.server->set_app_id_path("/uid/friend");
  EXPECT_EQ(h.answer(h.request("GET", "/api/token")).body,
            "{\n    \"token\": \"" + h.token() +
                "\",\n    \"app_id\": \"fedcba9876543210fedcba9876543210\",\n"
                "    \"instance\": \"friend\"\n}\n");
}

TEST_F(StoreRoutesTest, StoredBytesAreWhatTheSqliteToolReads) {
  ASSERT_TRUE(varno::test::ProgramExists("sqlite3"));
  EXPECT_EQ(put("it's", "x'; drop table ui_store;--", "Content-Type: text/plain\r\n").status, 200);
  const auto dump = varno::test::RunCommand(
      "sqlite3 " + h.dir.file("varno.db") +
      " \"select path, content_type, lower(hex(data)) from ui_store order by path\"");
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_NE(dump.output.find("it's|text/plain|" +
                             basis::HexEncode(std::string_view("x'; drop table ui_store;--"))),
            std::string::npos)
      << dump.output;
}

TEST_F(StoreRoutesTest, DatabaseFailureIsAnswered400AndTheServerGoesOn) {
  // A database whose file was taken away under it fails every statement.
  ASSERT_TRUE(varno::test::ProgramExists("sqlite3"));
  varno::test::RunCommand("sqlite3 " + h.dir.file("varno.db") + " 'drop table ui_store'");
  const Answer a = h.answer(h.request("PUT", "/api/store/k", h.auth(), "v"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body.rfind("{\n    \"message\": \"", 0), 0u) << a.body;
  EXPECT_EQ(h.answer(h.request("GET", "/api/token")).status, 400);
  EXPECT_EQ(h.answer(h.request("GET", "/api/status")).status, 200);
}

TEST(InfoRoutesTest, ServicesAndGundbAnswerTheChatUrlEscaped) {
  Harness h;
  EXPECT_EQ(h.answer(h.request("GET", "/api/services")).body,
            "{\n    \"chat_url\": \"https:\\/\\/chat.varno.invalid:443\\/a\"\n}\n");
  EXPECT_EQ(h.answer(h.request("GET", "/api/gundb")).body,
            "{\n    \"gundb_metadata_url\": \"http:\\/\\/gun.varno.invalid:8765\\/gun\",\n"
            "    \"gundb_chat_url\": \"https:\\/\\/chat.varno.invalid:443\\/a\"\n}\n");
}

TEST(InfoRoutesTest, ContextIsPostedToThePageWithTheStreamKeyFirst) {
  Harness h;
  struct ContextCase {
    const char* body;
    const char* posted;
  };
  const ContextCase cases[] = {
      {R"({"stream_key": "K", "tracker_ip": "T"})",
       "{\n    \"stream_key\": \"K\",\n    \"tracker_ip\": \"T\"\n}\n"},
      {R"({"tracker_ip": "T", "stream_key": "K"})",
       "{\n    \"stream_key\": \"K\",\n    \"tracker_ip\": \"T\"\n}\n"},
      {R"({"stream_key": "K", "port": 3004, "on": true})",
       "{\n    \"stream_key\": \"K\",\n    \"port\": \"3004\",\n    \"on\": \"true\"\n}\n"},
      {R"({"stream_key": "K", "stream_key": "L"})", "{\n    \"stream_key\": \"K\"\n}\n"},
  };
  std::size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = h.answer(h.request("PUT", "/api/context", h.auth(), c.body));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.body, "{}");
    const auto messages = h.platform.messages();
    ASSERT_EQ(messages.size(), ++posted);
    EXPECT_EQ(messages.back(), c.posted);
  }
}

TEST(InfoRoutesTest, BadContextBodiesAre400AndPostNothing) {
  Harness h;
  for (const char* body : {"", "not json", "{\"stream_key\": ", "5", "\"text\"", "[1, 2]",
                           "{\"tracker_ip\": \"T\"}", "{\"stream_key\": {\"a\": \"b\"}}"}) {
    SCOPED_TRACE(body);
    const Answer a = h.answer(h.request("PUT", "/api/context", h.auth(), body));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.body.rfind("{\n    \"message\": \"", 0), 0u) << a.body;
  }
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(h.answer(h.request("PUT", "/api/context", h.auth(), "{\"a\": " + deep + "}")).status,
            400);
  EXPECT_TRUE(h.platform.messages().empty());
  // No analytics action belongs to these routes.
  EXPECT_TRUE(h.events.events().empty());
}

// A context's texts fall under the routes' text cap, like every other REST
// body's: a longer member name or value is refused and nothing reaches the
// page; a text at the cap passes.
TEST(InfoRoutesTest, ContextTextsAreHeldToTheRoutesTextCap) {
  Harness h;
  const std::string at_cap(max_route_text_bytes, 'v');
  const std::string over_cap(max_route_text_bytes + 1, 'v');
  struct CapCase {
    std::string name;
    std::string body;
    int status;
  };
  const CapCase cases[] = {
      {"value at the cap", R"({"stream_key": "K", "v": ")" + at_cap + R"("})", 200},
      {"value over the cap", R"({"stream_key": "K", "v": ")" + over_cap + R"("})", 400},
      {"key over the cap", R"({"stream_key": "K", ")" + over_cap + R"(": "v"})", 400},
      {"stream key over the cap", R"({"stream_key": ")" + over_cap + R"("})", 400},
      {"nested value over the cap", R"({"stream_key": "K", "n": {"v": ")" + over_cap + R"("}})",
       400},
  };
  std::size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = h.answer(h.request("PUT", "/api/context", h.auth(), c.body));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) ++posted;
    if (c.status == 400) {
      EXPECT_NE(a.body.find("JSON body holds a text over 65536 bytes"), std::string::npos)
          << a.body;
    }
    EXPECT_EQ(h.platform.messages().size(), posted);
  }
}

// A page that fetches its texts itself (no window) gets only the newest link
// waiting: each one handed over replaces those before it, so a page opened
// late does not replay them all in turn. A lone link is handed over as is.
TEST(InfoRoutesTest, AFetchingPageGetsOnlyTheNewestWaitingLink) {
  Harness h;
  auto context = [&h] {
    return nlohmann::json::parse(h.answer(h.request("GET", "/api/context")).body, nullptr, false);
  };
  auto hand_over = [&h](const std::string& key) {
    const std::string body = R"({"stream_key": ")" + key + R"(", "tracker_ip": "T"})";
    EXPECT_EQ(h.answer(h.request("PUT", "/api/context", h.auth(), body)).status, 200);
  };
  EXPECT_EQ(context(), nlohmann::json::parse(R"({"data": []})"));
  hand_over("K1");
  EXPECT_EQ(context(),
            nlohmann::json::parse(R"({"data": [{"stream_key": "K1", "tracker_ip": "T"}]})"));
  EXPECT_EQ(context(), nlohmann::json::parse(R"({"data": []})"));
  for (const char* key : {"K2", "K3", "K4"}) hand_over(key);
  EXPECT_EQ(context(),
            nlohmann::json::parse(R"({"data": [{"stream_key": "K4", "tracker_ip": "T"}]})"));
  EXPECT_EQ(context(), nlohmann::json::parse(R"({"data": []})"));
  // A text that is no JSON object is passed over for the one before it.
  hand_over("K5");
  h.platform.post_web_message("{oops");
  EXPECT_EQ(context(),
            nlohmann::json::parse(R"({"data": [{"stream_key": "K5", "tracker_ip": "T"}]})"));
}

}  // namespace
