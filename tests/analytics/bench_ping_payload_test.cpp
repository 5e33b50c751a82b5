#include "analytics/bench_ping_payload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "analytics/support/TestParameters.h"

namespace {

std::string BenchKeysInOrder(const std::string& body) {
  // The serialised object's keys in the order they appear.
  std::string keys;
  const auto object = nlohmann::json::parse(body);
  for (const auto& item : object.items()) keys += item.key() + ",";
  return keys;
}

int64_t BenchNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(BenchPingPayload, StartupEventBodyIsCompactWithKeysInByteOrder) {
  varno::test::ScopedPayloadParameters parameters;
  const int64_t before = BenchNow();
  bench_ping_payload payload("r2erude_client", {{"action", "p2p_session_startup"}}, 5900);
  const int64_t after = BenchNow();
  payload.set_id("00112233445566778899aabbccddeeff");
  payload.set_environment("staging");
  ASSERT_GE(payload.creation_time(), before);
  ASSERT_LE(payload.creation_time(), after);
  EXPECT_EQ(payload.body(), "{\"action\":\"p2p_session_startup\",\"cl\":\"r2erude_win\",\"cts\":" +
                                std::to_string(payload.creation_time()) +
                                ",\"env\":\"staging\",\"eventName\":\"r2erude_client\",\"h\":"
                                "\"00112233445566778899aabbccddeeff\","
                                "\"ping_version\":1,\"rev\":49,\"v\":\"2.3.0.49\"}");
  EXPECT_TRUE(payload.built());
  EXPECT_EQ(payload.url(), "http://127.0.0.1/e?i=5900");
  EXPECT_STREQ(payload.kind(), "bench");
}

TEST(BenchPingPayload, CallerFieldsMergeIntoTheFixedOnes) {
  varno::test::ScopedPayloadParameters parameters;
  struct Case {
    const char* name;
    nlohmann::json fields;
    const char* keys;
  };
  const Case cases[] = {
      {"null adds nothing", nullptr, "cl,cts,env,eventName,h,ping_version,rev,v,"},
      {"empty object", nlohmann::json::object(), "cl,cts,env,eventName,h,ping_version,rev,v,"},
      {"a before action, b after",
       {{"b", 1}, {"a", 2}, {"action", "x"}},
       "a,action,b,cl,cts,env,eventName,h,ping_version,rev,v,"},
      {"upper case sorts first",
       {{"Z", 1}, {"action", "x"}},
       "Z,action,cl,cts,env,eventName,h,ping_version,rev,v,"},
  };
  for (const auto& c : cases) {
    bench_ping_payload payload("ev", c.fields, 5900);
    EXPECT_EQ(BenchKeysInOrder(payload.body()), c.keys) << c.name;
  }
}

TEST(BenchPingPayload, CallerKeysReplaceFixedOnes) {
  varno::test::ScopedPayloadParameters parameters;
  bench_ping_payload payload("r2erude_client", {{"eventName", "mine"}, {"h", 7}, {"rev", "text"}},
                             5900);
  const auto object = nlohmann::json::parse(payload.body());
  EXPECT_EQ(object["eventName"], "mine");
  EXPECT_EQ(object["h"], 7);
  EXPECT_EQ(object["rev"], "text");
  EXPECT_EQ(object.size(), 8u);
}

TEST(BenchPingPayload, UnbuildableBodyIsReportedNotFaked) {
  varno::test::ScopedPayloadParameters parameters;
  const nlohmann::json notObjects[] = {nlohmann::json::array({1, 2}), 3, "text", true};
  for (const auto& fields : notObjects) {
    bench_ping_payload payload("ev", fields, 5900);
    EXPECT_EQ(payload.body(), "") << fields.dump();
    EXPECT_FALSE(payload.built()) << fields.dump();
  }
  bench_ping_payload invalidUtf8("ev", {{"action", std::string("\xff\xfe")}}, 5900);
  EXPECT_EQ(invalidUtf8.body(), "");
  EXPECT_FALSE(invalidUtf8.built());
}

TEST(BenchPingPayload, NonAsciiTextStaysUtf8) {
  varno::test::ScopedPayloadParameters parameters;
  bench_ping_payload payload("ev", {{"action", "caf\xc3\xa9 \xe6\x97\xa5"}}, 5900);
  EXPECT_NE(payload.body().find("\"action\":\"caf\xc3\xa9 \xe6\x97\xa5\""), std::string::npos)
      << payload.body();
}

TEST(BenchPingPayload, StampingAfterBuildRebuildsAndPersistsClassWide) {
  varno::test::ScopedPayloadParameters parameters;
  bench_ping_payload first("ev", {{"action", "a"}}, 5900);
  EXPECT_EQ(nlohmann::json::parse(first.body())["h"], "");
  first.set_id("id-1");
  first.set_environment("env-1");
  auto object = nlohmann::json::parse(first.body());
  EXPECT_EQ(object["h"], "id-1");
  EXPECT_EQ(object["env"], "env-1");
  // The next payload starts from the class-wide values.
  bench_ping_payload second("ev", {{"action", "b"}}, 5900);
  object = nlohmann::json::parse(second.body());
  EXPECT_EQ(object["h"], "id-1");
  EXPECT_EQ(object["env"], "env-1");
}

}  // namespace
