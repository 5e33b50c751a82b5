#include "cli.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "p2p/SwarmHealth.h"
#include "support/TempDir.h"
#include "varno/app_settings.hpp"

namespace {

const std::string kKey64 = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

bool cli_test_parse(app_settings& settings, std::vector<std::string> args) {
  args.insert(args.begin(), "varno");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return app_settings::parse_command_line(settings, static_cast<int>(argv.size()), argv.data());
}

std::string cli_test_value(const app_settings& settings, const std::string& key) {
  for (const auto& [name, value] : settings.stream_context.values) {
    if (name == key) return value.data();
  }
  return "<absent>";
}

TEST(CommandLine, ValueOptionsAndFlagsShareThePosition) {
  app_settings settings;
  ASSERT_TRUE(cli_test_parse(settings, {"-l", "-b"}));
  EXPECT_EQ(settings.log_file, "-b");
  EXPECT_TRUE(settings.background);
  EXPECT_EQ(settings.log_max_bytes, 0u);
  EXPECT_EQ(settings.log_max_files, 5u);

  app_settings chained;
  ASSERT_TRUE(cli_test_parse(chained, {"-cn", "-l", "x"}));
  EXPECT_EQ(chained.instance_name, "-l");
  EXPECT_TRUE(chained.custom_instance_name);
  EXPECT_EQ(chained.log_file, "x");

  app_settings last;
  ASSERT_TRUE(cli_test_parse(last, {"-kinfo", "-db"}));
  EXPECT_EQ(last.database, "varno.db");  // a value option with nothing after it is ignored
  EXPECT_EQ(last.log_level, 1);
}

TEST(CommandLine, OptionTable) {
  app_settings s;
  ASSERT_TRUE(cli_test_parse(
      s, {"-db", "other.db", "-chat", "https://c:1", "-tr", "[::1]:3004", "-ui", "/srv/ui",
          "-enablechatserver", "-kwarning", "unknown", "-bench", "test"}));
  EXPECT_EQ(s.database, "other.db");
  EXPECT_EQ(s.chat_url, "https://c:1");
  EXPECT_TRUE(s.custom_tracker);
  EXPECT_EQ(s.tracker, "[::1]:3004");
  EXPECT_EQ(s.ui_dir.string(), "/srv/ui");
  EXPECT_TRUE(s.enable_chat_server);
  EXPECT_EQ(s.log_level, 2);
  EXPECT_TRUE(s.bench_enabled);
  EXPECT_EQ(s.bench_environment, "test");

  struct BenchCase {
    std::string value;
    bool enabled;
    std::string environment;
  } bench_cases[] = {
      {"dev", true, "dev"}, {"on", true, "prod"}, {"off", false, ""}, {"maybe", false, ""}};
  for (const auto& c : bench_cases) {
    app_settings b;
    ASSERT_TRUE(cli_test_parse(b, {"-bench", c.value}));
    EXPECT_EQ(b.bench_enabled, c.enabled) << c.value;
    EXPECT_EQ(b.bench_environment, c.environment) << c.value;
  }
}

TEST(CommandLine, MalformedUtf8ValueReadsEmpty) {
  app_settings s;
  ASSERT_TRUE(cli_test_parse(s, {"-l", std::string("log\xC0\xAF.txt")}));
  EXPECT_EQ(s.log_file, "");
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x8E\xA5"));
  for (const std::string bad :
       {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(CommandLine, ZeroBitrateThresholdTakesTheLowByte) {
  const uint8_t before = p2p::gZeroBitrateThreshold;
  struct Case {
    std::string value;
    int expected;
  } cases[] = {{"300", 44}, {"  7xyz", 7}, {"-1", 255}, {"x", 255}, {"99999999999", 255}, {"0", 0}};
  // Each case applies on top of the previous one: a rejected value keeps it.
  p2p::gZeroBitrateThreshold = 0;
  for (const auto& c : cases) {
    app_settings s;
    ASSERT_TRUE(cli_test_parse(s, {"-btcheck", c.value}));
    EXPECT_EQ(p2p::gZeroBitrateThreshold, c.expected) << c.value;
  }
  p2p::gZeroBitrateThreshold = before;
}

TEST(WatchLink, KeysPairsAndTrackers) {
  struct Case {
    std::string link;
    bool accepted;
    std::string key;
    std::string tracker_ip;
  } cases[] = {
      {"magnet:?xt=urn:nuvrel:" + kKey64 + "&tr=127.0.0.1:5000&dn=x", true, kKey64,
       "127.0.0.1:5000"},
      {"lmagnet:" + kKey64, true, kKey64, "10.0.0.1"},
      {"VARNO://" + kKey64, true, kKey64, "10.0.0.1"},
      {"varno:\\\\" + kKey64, true, kKey64, "10.0.0.1"},
      {"&tr=1.2.3.4 before varno:" + kKey64, true, kKey64, "1.2.3.4"},
      {"magnet:?xt=urn:nuvrel:" + kKey64 + "z", true, kKey64,
       "10.0.0.1"},  // 65 characters: the first 64
      {"magnet:?xt=urn:nuvrel:" + kKey64.substr(0, 63), false, "", ""},
      {"magnet:?xt=urn:nuvrel:" + kKey64 + "&tr=127.0.0.1:0", false, "", ""},
      {"magnet:?xt=urn:nuvrel:" + kKey64 + "&tr=256.0.0.1", false, "", ""},
      {"magnet:?xt=urn:nuvrel:" + kKey64 + "&TR=nonsense", true, kKey64, "10.0.0.1"},
      {"http://example.invalid/" + kKey64, false, "", ""},
  };
  for (const auto& c : cases) {
    app_settings s;
    s.tracker = "10.0.0.1";
    s.stream_context.stream_key = "before";
    EXPECT_EQ(app_settings::parse_watch_link(s, c.link), c.accepted) << c.link;
    if (!c.accepted) {
      EXPECT_EQ(s.stream_context.stream_key, "before") << c.link;
      continue;
    }
    EXPECT_EQ(s.stream_context.stream_key, c.key) << c.link;
    EXPECT_EQ(cli_test_value(s, "tracker_ip"), c.tracker_ip) << c.link;
  }

  app_settings upper;
  upper.tracker = "10.0.0.1";
  ASSERT_TRUE(app_settings::parse_watch_link(
      upper, "magnet:?xt=urn:nuvrel:" + kKey64 + "&TR=nonsense&dn=x&dn=y"));
  EXPECT_EQ(cli_test_value(upper, "TR"), "nonsense");
  EXPECT_EQ(cli_test_value(upper, "dn"), "y");
}

// The channel's names in a watch link are free texts: they reach the page
// whole, percent-encoded as ASCII, however the link spelled them.
TEST(WatchLink, ChannelNamesReachThePageWholeAndEncoded) {
  struct Case {
    std::string pair;
    std::string key;
    std::string stored;
  } cases[] = {
      {"&dn=Morgen%20fr%C3%BCh", "dn", "Morgen%20fr%C3%BCh"},
      {"&un=Ana L\xc3\xba"
       "cia",
       "un", "Ana%20L%C3%BAcia"},
      {"&dn=a\"b\\c%zz%4", "dn", "a%22b%5Cc%25zz%254"},
      {"&dn=Night.owls_1~", "dn", "Night.owls_1~"},
      {"&dn=", "dn", "<absent>"},
      {"&dn=x&dn=y", "dn", "y"},
      {"&dn=first#fragment", "dn", "first"},
  };
  for (const auto& c : cases) {
    app_settings s;
    ASSERT_TRUE(app_settings::parse_watch_link(
        s, "magnet:?xt=urn:nuvrel:" + kKey64 + "&tr=127.0.0.1:3004" + c.pair))
        << c.pair;
    EXPECT_EQ(cli_test_value(s, c.key), c.stored) << c.pair;
    EXPECT_EQ(cli_test_value(s, "tracker_ip"), "127.0.0.1:3004") << c.pair;
  }
  // Bytes that are no text reach the page as U+FFFD, which it can decode.
  app_settings s;
  ASSERT_TRUE(app_settings::parse_watch_link(
      s, "magnet:?xt=urn:nuvrel:" + kKey64 + "&dn=a%E2z" + std::string(2, '\xe2')));
  EXPECT_EQ(cli_test_value(s, "dn"), "a%EF%BF%BDz%EF%BF%BD%EF%BF%BD");
  // The context the page receives holds them as they are stored.
  const std::string json = s.stream_context.to_json();
  EXPECT_NE(json.find("\"dn\": \"a%EF%BF%BDz"), std::string::npos) << json;
}

// `encoded` with its escapes read as bytes.
std::string cli_test_decoded(const std::string& encoded) {
  std::string bytes;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      bytes += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += encoded[i];
    }
  }
  return bytes;
}

// Names longer than a link carries (600 characters of escapes) are cut
// between whole characters, however the link spelled them: the page decodes
// what it got and shows a prefix of the name.
TEST(WatchLink, LongNamesAreCutBetweenWholeCharacters) {
  std::string cjk, emoji, mixed;
  for (int i = 0; i < 200; ++i) cjk += "\xe5\xb1\xb1";        // U+5C71
  for (int i = 0; i < 100; ++i) emoji += "\xf0\x9f\x98\x80";  // U+1F600
  for (int i = 0; i < 70; ++i) mixed += "a\xc3\xa9\xe5\xb1\xb1\xf0\x9f\x98\x80";
  const auto encode_all = [](const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) out += {'%', digits[c >> 4], digits[c & 15]};
    return out;
  };
  const struct {
    const char* what;
    std::string name;
    std::string written;  // as the link spells it
  } cases[] = {
      {"200 CJK characters, raw", cjk, cjk},
      {"200 CJK characters, percent-encoded", cjk, encode_all(cjk)},
      {"100 emoji, raw", emoji, emoji},
      {"100 emoji, percent-encoded", emoji, encode_all(emoji)},
      {"letters of one to four bytes", mixed, encode_all(mixed)},
  };
  for (const auto& c : cases) {
    for (const char* key : {"dn", "un"}) {
      SCOPED_TRACE(std::string(c.what) + " as " + key);
      app_settings s;
      ASSERT_TRUE(app_settings::parse_watch_link(
          s, "magnet:?xt=urn:nuvrel:" + kKey64 + "&" + key + "=" + c.written));
      const std::string stored = cli_test_value(s, key);
      EXPECT_LE(stored.size(), 600u);
      // Only a whole character (at most 4 bytes, 12 characters of escapes)
      // is left out at the end.
      EXPECT_GT(stored.size(), 600u - 12);
      const std::string decoded = cli_test_decoded(stored);
      EXPECT_TRUE(is_valid_utf8(decoded)) << stored.substr(stored.size() - 12);
      EXPECT_EQ(c.name.compare(0, decoded.size(), decoded), 0);
      EXPECT_TRUE(decoded.size() == c.name.size() ||
                  (static_cast<unsigned char>(c.name[decoded.size()]) & 0xC0) != 0x80)
          << "cut inside a character";
    }
  }
}

TEST(WatchLink, RejectedLinkEndsTheCommandLineAndTrackerOrderMatters) {
  app_settings rejected;
  EXPECT_FALSE(cli_test_parse(rejected, {"-w", "magnet:nothing", "-b"}));
  EXPECT_FALSE(rejected.background);
  EXPECT_FALSE(rejected.has_watch_link);

  app_settings ordered;
  ordered.tracker = "127.0.0.1";
  ASSERT_TRUE(cli_test_parse(ordered, {"-w", "varno:" + kKey64, "-tr", "9.9.9.9"}));
  EXPECT_TRUE(ordered.has_watch_link);
  EXPECT_EQ(cli_test_value(ordered, "tracker_ip"), "127.0.0.1");
  EXPECT_EQ(ordered.tracker, "9.9.9.9");
}

TEST(TrackerAddress, Grammar) {
  for (const std::string good :
       {"127.0.0.1", "127.0.0.1:3004", "001.02.3.255:65535", "[::1]:8080", "[::1]",
        "[1:2:3:4:5:6:7:8]", "[fe80::1:2]", "[1::]", "[1:2:3:4:5:6:7::]", "[ABCD::ef]:1"}) {
    EXPECT_TRUE(is_valid_tracker_address(good)) << good;
  }
  for (const std::string bad :
       {"", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:03004", "1.2.3", "256.1.1.1", "[::]",
        "[::]:80", "::1", "[1:2:3:4:5:6:7:8:9]", "[::ffff:1.2.3.4]", "host:80", "127.0.0.1:80 "}) {
    EXPECT_FALSE(is_valid_tracker_address(bad)) << bad;
  }
}

TEST(ConfigFile, KeysCommentsAndLaterCommandLine) {
  varno::test::TempDir dir("varno-cfg");
  const std::string path = dir.file("varno.cfg");
  std::ofstream(path) << "# tracker 1.1.1.1\n"
                         "tracker 2.2.2.2 # the lab tracker\r\n"
                         "name lab\n"
                         "loglevel debug\n"
                         "loglevel loud\n"
                         "bench on\n"
                         "lonely\n"
                         "database lab.db\n"
                         "logfile lab.log\n"
                         "ui /srv/ui\n";
  app_settings s;
  ASSERT_TRUE(app_settings::read_config_file(s, path));
  EXPECT_TRUE(s.custom_tracker);
  EXPECT_EQ(s.tracker, "2.2.2.2");
  EXPECT_EQ(s.instance_name, "lab");
  EXPECT_FALSE(s.custom_instance_name);
  EXPECT_EQ(s.log_level, 0);
  EXPECT_FALSE(s.bench_enabled);  // "on" selects nothing in the file
  EXPECT_EQ(s.database, "lab.db");
  EXPECT_EQ(s.log_file, "lab.log");
  EXPECT_EQ(s.ui_dir.string(), "/srv/ui");

  ASSERT_TRUE(cli_test_parse(s, {"-db", "cli.db"}));
  EXPECT_EQ(s.database, "cli.db");

  app_settings missing;
  EXPECT_FALSE(app_settings::read_config_file(missing, dir.file("absent.cfg")));
  EXPECT_EQ(missing.database, "varno.db");
}

}  // namespace
