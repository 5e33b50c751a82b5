#include "analytics/ga_payload.hpp"

#include <gtest/gtest.h>

#include "analytics/support/TestParameters.h"

namespace {

TEST(GaPayload, FullHitListsKeysInByteOrder) {
  varno::test::ScopedPayloadParameters parameters;
  ga_payload hit("cid-1", 100, 1, "cat", "act", "lab", "val");
  hit.set_environment("prod");
  EXPECT_EQ(
      hit.body(),
      "an=Varno&av=2.3.0.49&cid=cid-1&ea=act&ec=cat&el=lab&env=prod&ev=val&ni=0&sf=100&t=event&"
      "tid=UA-318264-07&v=1");
  EXPECT_EQ(hit.url(), "http://127.0.0.1/collect");
  EXPECT_STREQ(hit.kind(), "GA");
}

TEST(GaPayload, EmptyValuesAreLeftOutWithoutDoubledSeparators) {
  varno::test::ScopedPayloadParameters parameters;
  struct Case {
    const char* category;
    const char* action;
    const char* label;
    const char* value;
    const char* client;
    const char* body;
  };
  const Case cases[] = {
      {"c", "a", "", "v", "id",
       "an=Varno&av=2.3.0.49&cid=id&ea=a&ec=c&ev=v&ni=1&sf=100&t=event&tid=UA-318264-07&v=1"},
      {"", "", "", "", "", "an=Varno&av=2.3.0.49&ni=1&sf=100&t=event&tid=UA-318264-07&v=1"},
      {"c&d", "x=y", "l", "1&2=3", "id",
       "an=Varno&av=2.3.0.49&cid=id&ea=x=y&ec=c&d&el=l&ev=1&2=3&ni=1&sf=100&t=event&tid=UA-318264-"
       "07&v=1"},
  };
  for (const auto& c : cases) {
    ga_payload hit(c.client, 100, 0, c.category, c.action, c.label, std::string(c.value));
    EXPECT_EQ(hit.body(), c.body);
    EXPECT_EQ(hit.body().find("&&"), std::string::npos);
  }
}

TEST(GaPayload, SampleRateOnlyInRange) {
  varno::test::ScopedPayloadParameters parameters;
  struct Case {
    int rate;
    const char* sf;  // nullptr: no pair
  };
  const Case cases[] = {{100, "100"},   {0, "0"},      {50, "50"},
                        {101, nullptr}, {-1, nullptr}, {INT32_MIN, nullptr}};
  for (const auto& c : cases) {
    ga_payload hit("id", c.rate, 1, "c", "a", "l", "v");
    const auto it = hit.pairs().find("sf");
    if (c.sf) {
      ASSERT_NE(it, hit.pairs().end()) << c.rate;
      EXPECT_EQ(it->second, c.sf);
      EXPECT_NE(hit.body().find(std::string("&sf=") + c.sf + "&"), std::string::npos);
    } else {
      EXPECT_EQ(it, hit.pairs().end()) << c.rate;
      EXPECT_EQ(hit.body().find("sf="), std::string::npos) << c.rate;
    }
  }
}

TEST(GaPayload, InteractiveAndFlagAreInverted) {
  varno::test::ScopedPayloadParameters parameters;
  struct Case {
    int interactive;
    const char* ni;
  };
  for (const Case& c : {Case{1, "0"}, Case{0, "1"}, Case{-3, "0"}, Case{7, "0"}}) {
    ga_payload hit("id", 100, c.interactive, "c", "a", "l", "v");
    EXPECT_EQ(hit.pairs().at("ni"), c.ni) << c.interactive;
  }
  struct FlagCase {
    int flag;
    const char* ev;
  };
  for (const FlagCase& c :
       {FlagCase{0, "1"}, FlagCase{1, "0"}, FlagCase{5, "0"}, FlagCase{-1, "0"}}) {
    ga_payload hit("id", 100, 1, "c", "a", "l", c.flag);
    EXPECT_EQ(hit.pairs().at("ev"), c.ev) << c.flag;
  }
}

TEST(GaPayload, StampingReplacesClientIdAndEnvironment) {
  varno::test::ScopedPayloadParameters parameters;
  ga_payload hit("", 100, 1, "c", "a", "l", "v");
  EXPECT_EQ(hit.body().find("cid="), std::string::npos);
  hit.set_id("user");
  hit.set_environment("");
  EXPECT_NE(hit.body().find("&cid=user&"), std::string::npos);
  EXPECT_EQ(hit.body().find("env="), std::string::npos);
  hit.set_environment("dev");
  EXPECT_NE(hit.body().find("&env=dev&"), std::string::npos);
}

}  // namespace
