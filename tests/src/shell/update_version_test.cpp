#include "update_version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auto_update.hpp"
#include "support/RecordingLogger.h"
#include "update_manifest.hpp"

namespace {

TEST(UpdateVersion, ParseVersionNumbers) {
  struct Case {
    std::string text;
    std::vector<uint32_t> numbers;
  };
  const Case cases[] = {
      {"2.3.0.50", {2, 3, 0, 50}},
      {"2,3,0,50", {2, 3, 0, 50}},
      {"2.3,0.50", {2, 3, 0, 50}},
      {"2.3.0.", {2, 3, 0, 0}},
      {"2..3.4", {2, 0, 3, 4}},
      {"2.3.0", {2, 3, 0}},
      {"7", {7}},
      {"007.010", {7, 10}},
      {"", {}},
      {".2.3.0.1", {}},
      {"v2.3.0.1", {}},
      {" 2.3.0.1", {}},
      {"2.3.0.50-beta", {}},
      {"2.3.0.50 ", {}},
      {"2.3.-1.0", {}},
      {std::string("2.3.0.50\0junk", 13), {2, 3, 0, 50}},  // the text ends at a zero byte
      {"4294967295.0.0.1", {4294967295u, 0, 0, 1}},        // the largest 32-bit part
      {"4294967296.0.0.1", {}},                            // one more does not wrap to 0
      {"2.3.0.99999999999999999999", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_version_numbers(c.text), c.numbers) << '"' << c.text << '"';
}

TEST(UpdateVersion, IsNewerVersion) {
  struct Case {
    const char* offered;
    bool newer;
    bool malformed;
  };
  const Case cases[] = {
      {"2.3.0.50", true, false},         {"2.3.1.0", true, false},
      {"3.0.0.0", true, false},          {"2.4.0.0", true, false},
      {"2,3,0,50", true, false},         {"2.3.0.49", false, false},
      {"2.3.0.48", false, false},        {"1.99.99.99", false, false},
      {"2.2.9.100", false, false},       {"2.3.0", false, true},
      {"2.3.0.50.1", false, true},       {"", false, true},
      {"2.3.0.50-beta", false, true},    {"4294967296.0.0.0", false, true},
      {"4294967295.0.0.0", true, false},
  };
  for (const auto& c : cases) {
    varno::test::ScopedRecordingLogger log;
    EXPECT_EQ(is_newer_version("2.3.0.49", c.offered), c.newer) << c.offered;
    const std::string line =
        std::string("is_newer_version - version formating is wrong: curVer(2.3.0.49), newVer(") +
        c.offered + ").";
    EXPECT_EQ(log->contains(line, basis::log::kDebug), c.malformed) << c.offered;
  }
  varno::test::ScopedRecordingLogger log;
  EXPECT_FALSE(is_newer_version("2.3", "2.3.0.50"));
  EXPECT_TRUE(log->contains("curVer(2.3), newVer(2.3.0.50)."));
}

TEST(UpdateVersion, PackedVersions) {
  EXPECT_EQ(pack_version(parse_version_numbers(current_product_version)), current_packed_version);
  EXPECT_EQ(current_packed_version, 0x0002000300000031ull);
  EXPECT_EQ(pack_version({2, 3, 0, 50}), 0x0002000300000032ull);
  EXPECT_EQ(pack_version({65535, 0, 0, 0}), 0xffff000000000000ull);
  EXPECT_EQ(pack_version({65536, 0, 0, 0}), 0u);
  EXPECT_EQ(pack_version({2, 3, 0}), 0u);
  EXPECT_EQ(version_to_string(0x0002000300000031ull), "2.3.0.49");
  EXPECT_EQ(version_to_string(0xffff0001fffe0000ull), "65535.1.65534.0");
}

// Whether a manifest leads to a download, given the running version 2.3.0.49.
TEST(UpdateManifest, OfferRules) {
  struct Case {
    std::string json;
    bool parses;
    bool offered;
    std::string version;
    bool downloads;
  };
  const Case cases[] = {
      {R"({"update": 1, "new_version": "2.3.0.50"})", true, true, "2.3.0.50", true},
      {R"({"update": true, "new_version": "2.3.0.50"})", true, true, "2.3.0.50", true},
      {R"({"update": false, "new_version": "2.3.0.50"})", true, true, "2.3.0.50", true},
      {R"({"update": "no", "new_version": "2.3.0.50"})", true, true, "2.3.0.50", true},
      {R"({"update": {}, "new_version": "2.3.0.50"})", true, true, "2.3.0.50", true},
      {R"({"update": [0], "new_version": "2.3.0.50"})", true, true, "2.3.0.50", true},
      {R"({"update": null, "new_version": "2.3.0.50"})", true, true, "2.3.0.50", true},
      {R"({"update": -1, "new_version": "3.0.0.0"})", true, true, "3.0.0.0", true},
      {R"({"update": 0, "new_version": "2.3.0.50"})", true, false, "2.3.0.50", false},
      {R"({"update": 0.0, "new_version": "2.3.0.50"})", true, false, "2.3.0.50", false},
      {R"({"update": -0.0, "new_version": "2.3.0.50"})", true, false, "2.3.0.50", false},
      {R"({"update": 0e10, "new_version": "2.3.0.50"})", true, false, "2.3.0.50", false},
      {R"({"new_version": "2.3.0.50"})", true, false, "2.3.0.50", false},
      {R"({"update": 1, "new_version": "2.3.0.49"})", true, true, "2.3.0.49", false},
      {R"({"update": 1, "new_version": "2.3.0"})", true, true, "2.3.0", false},
      {R"({"update": 1})", true, true, "", false},
      {R"({"update": 1, "new_version": "2.3.0.50", "notes": {"a": [1, {"b": 2}]}})", true, true,
       "2.3.0.50", true},
      {R"({"update": {"deep": [[[[1]]]]}, "new_version": "2.3.0.50"})", true, true, "2.3.0.50",
       true},
      {R"([{"update": 1, "new_version": "2.3.0.50"}])", true, false, "", false},
      {R"("2.3.0.50")", true, false, "", false},
      {R"(17)", true, false, "", false},
      {R"({"update": 1, "new_version": 2.3})", false, false, "", false},
      {R"({"update": 1, "new_version": "2.3.0.50")", false, false, "", false},
      {R"({"update": 1, "new_version": "2.3.0.50"} trailing)", false, false, "", false},
      {"\xff\xfe{}", false, false, "", false},
      {"", false, false, "", false},
  };
  for (const auto& c : cases) {
    update_manifest manifest;
    std::string error;
    const bool parsed = parse_update_manifest(c.json, manifest, error);
    EXPECT_EQ(parsed, c.parses) << c.json;
    if (!parsed) {
      EXPECT_FALSE(error.empty()) << c.json;
      continue;
    }
    EXPECT_EQ(manifest.update_offered, c.offered) << c.json;
    EXPECT_EQ(manifest.new_version, c.version) << c.json;
    EXPECT_EQ(manifest.update_offered && is_newer_version("2.3.0.49", manifest.new_version),
              c.downloads)
        << c.json;
  }
}

TEST(UpdateManifest, DeepNestingAndSizeAreBounded) {
  update_manifest manifest;
  std::string error;
  // Nesting far below the top level is dropped as it is parsed.
  const std::string deep = R"({"update": 1, "new_version": "2.3.0.50", "x": )" +
                           std::string(200000, '[') + std::string(200000, ']') + "}";
  ASSERT_TRUE(parse_update_manifest(deep, manifest, error)) << error;
  EXPECT_TRUE(manifest.update_offered);
  EXPECT_EQ(manifest.new_version, "2.3.0.50");

  const std::string big = R"({"update": 1, "new_version": "2.3.0.50", "pad": ")" +
                          std::string(max_manifest_bytes, 'a') + "\"}";
  EXPECT_FALSE(parse_update_manifest(big, manifest, error));
  EXPECT_NE(error.find("longer"), std::string::npos) << error;
}

TEST(UpdateUrl, SplitUrl) {
  struct Case {
    const char* url;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"https://assets.example/update.json", "assets.example", "/update.json"},
      {"https://localhost:8443/a/b?c=d", "localhost:8443", "/a/b?c=d"},
      {"https://[::1]:8443/x", "[::1]:8443", "/x"},
      {"https://host/", "host", "/"},
      {"https://host", "unchanged", "unchanged"},
      {"host/update.json", "unchanged", "unchanged"},
      {"https:/host/update.json", "unchanged", "unchanged"},
      {"", "unchanged", "unchanged"},
  };
  for (const auto& c : cases) {
    std::string host = "unchanged", path = "unchanged";
    split_url(c.url, host, path);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

}  // namespace
