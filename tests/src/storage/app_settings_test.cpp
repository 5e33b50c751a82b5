#include "varno/app_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <string>

#include "support/TempDir.h"
#include "varno/global_defaults.hpp"

namespace {

std::string ProgramDirOfThisTest() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return boost::filesystem::path(std::string(buffer, static_cast<size_t>(n)))
      .parent_path()
      .string();
}

TEST(AppSettings, DefaultsWithoutConfigurationOrArguments) {
  const app_settings settings;
  EXPECT_EQ(settings.instance_name, "xawtmo0995NP634Q7H");
  EXPECT_EQ(settings.instance_name.size(), 18u);
  EXPECT_FALSE(settings.custom_instance_name);
  EXPECT_EQ(settings.log_level, 3);
  EXPECT_FALSE(settings.background);
  EXPECT_FALSE(settings.enable_chat_server);
  EXPECT_EQ(settings.chat_url, default_chat_url);
  EXPECT_EQ(settings.stream_context.kind, 0);
  EXPECT_EQ(settings.stream_context.stream_key, "");
  EXPECT_TRUE(settings.stream_context.values.empty());
  EXPECT_FALSE(settings.has_watch_link);
  // The test program's folder is writable, so it is the data folder.
  EXPECT_TRUE(settings.data_dir_is_program_folder);
  EXPECT_EQ(settings.data_dir.string(), ProgramDirOfThisTest());
  EXPECT_EQ(settings.ui_dir, settings.data_dir);
  EXPECT_EQ(settings.database, "varno.db");
  EXPECT_EQ(settings.log_file, "varno.log");
  EXPECT_EQ(settings.log_max_bytes, 100000000u);
  EXPECT_EQ(settings.log_max_files, 20u);
  EXPECT_FALSE(settings.custom_tracker);
  EXPECT_EQ(settings.tracker, "127.0.0.1");
  EXPECT_EQ(settings.ui_host, "varno.localhost");
  EXPECT_FALSE(settings.bench_enabled);
  EXPECT_EQ(settings.bench_environment, "");
  EXPECT_NE(settings.describe_data_dir().find(settings.data_dir.string()), std::string::npos);
  EXPECT_NE(settings.describe_data_dir().find("program folder"), std::string::npos);
}

TEST(AppSettings, InstanceIsOneObject) {
  app_settings& a = app_settings::instance();
  app_settings& b = app_settings::instance();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.database, "varno.db");
}

TEST(AppSettings, DataFolderFallsBackToTheUsersDataFolder) {
  varno::test::TempDir dir("varno-settings");
  ASSERT_TRUE(dir.ok());
  const boost::filesystem::path unwritable = dir.file("no-such-program-folder");
  struct Case {
    const char* name;
    std::string xdg;
    bool xdg_set;
    std::string home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"xdg data home", dir.file("xdg"), true, dir.file("home"), dir.file("xdg") + "/varno"},
      {"xdg unset", "", false, dir.file("home"), dir.file("home") + "/.local/share/varno"},
      {"xdg empty", "", true, dir.file("home2"), dir.file("home2") + "/.local/share/varno"},
      {"xdg relative is ignored", "relative/dir", true, dir.file("home3"),
       dir.file("home3") + "/.local/share/varno"},
  };
  for (const auto& c : cases) {
    bool is_program = true;
    const auto chosen = app_settings::choose_data_dir(
        unwritable, c.xdg_set ? c.xdg.c_str() : nullptr, c.home.c_str(), &is_program);
    EXPECT_EQ(chosen.string(), c.expected) << c.name;
    EXPECT_FALSE(is_program) << c.name;
    EXPECT_TRUE(boost::filesystem::is_directory(chosen)) << c.name << ": created on first use";
  }
  bool is_program = false;
  EXPECT_EQ(app_settings::choose_data_dir(dir.path(), nullptr, nullptr, &is_program).string(),
            dir.path());
  EXPECT_TRUE(is_program);
}

// Where an instance keeps its files: the default name in the data folder, any
// other name in a folder of its own there (hex-encoded when it is no plain
// file name); "-b" takes the log and database as given, relative to the
// current folder; the database is shared by every name.
TEST(AppSettings, InstanceFolderAndSettledPaths) {
  struct Case {
    std::string name;
    bool background;
    std::string log_file;
    std::string instance_dir;  // below the data folder
    std::string log;           // below the data folder unless background
    std::string database;
  };
  const std::string d = "/data";
  const Case cases[] = {
      {"xawtmo0995NP634Q7H", false, "varno.log", "/data", "/data/logs/varno.log", "/data/varno.db"},
      {"other", false, "varno.log", "/data/other", "/data/other/logs/varno.log", "/data/varno.db"},
      {"..", false, "varno.log", "/data/cn-2e2e", "/data/cn-2e2e/logs/varno.log", "/data/varno.db"},
      {"a/b", false, "x.log", "/data/cn-612f62", "/data/cn-612f62/logs/x.log", "/data/varno.db"},
      {"", false, "varno.log", "/data/cn-", "/data/cn-/logs/varno.log", "/data/varno.db"},
      {"xawtmo0995NP634Q7H", true, "varno.log", "/data", "varno.log", "varno.db"},
      {"other", true, "varno.log", "/data/other", "other/varno.log", "varno.db"},
      {"other", true, "/var/log/v.log", "/data/other", "/var/log/v.log", "varno.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.background ? " -b " : " ") + c.log_file);
    app_settings settings;
    settings.data_dir = d;
    settings.instance_name = c.name;
    settings.background = c.background;
    settings.log_file = c.log_file;
    settings.settle_paths();
    EXPECT_EQ(settings.instance_dir().string(), c.instance_dir);
    EXPECT_EQ(settings.log_path.string(), c.log);
    EXPECT_EQ(settings.database_path.string(), c.database);
    // Settled paths stay where they are when the program later runs
    // without a window for another reason.
    settings.background = !c.background;
    EXPECT_EQ(settings.log_path.string(), c.log);
  }
}

TEST(StreamContext, JsonText) {
  stream_context context;
  EXPECT_EQ(context.to_json(), "{\n    \"stream_key\": \"\"\n}\n");

  context.stream_key = "abc";
  context.values.put("tracker_ip", "10.0.0.1:3004");
  EXPECT_EQ(context.to_json(),
            "{\n    \"stream_key\": \"abc\",\n    \"tracker_ip\": \"10.0.0.1:3004\"\n}\n");

  // Values keep their order; the first of two equal keys wins; a nested
  // child gives its own (empty) text; '/' and quotes are escaped; a key
  // holding '.' is kept literally; a "stream_key" value replaces the key.
  stream_context odd;
  odd.stream_key = "k";
  odd.values.push_back({"z", boost::property_tree::ptree("1")});
  odd.values.push_back({"a", boost::property_tree::ptree("first")});
  odd.values.push_back({"a", boost::property_tree::ptree("second")});
  boost::property_tree::ptree nested;
  nested.put("inner", "x");
  odd.values.push_back({"n", nested});
  odd.values.push_back({"url", boost::property_tree::ptree("http://h/\"q\"")});
  odd.values.push_back({"dotted.key", boost::property_tree::ptree("d")});
  EXPECT_EQ(odd.to_json(),
            "{\n"
            "    \"stream_key\": \"k\",\n"
            "    \"z\": \"1\",\n"
            "    \"a\": \"first\",\n"
            "    \"n\": \"\",\n"
            "    \"url\": \"http:\\/\\/h\\/\\\"q\\\"\",\n"
            "    \"dotted.key\": \"d\"\n"
            "}\n");
  odd.values.push_back({"stream_key", boost::property_tree::ptree("other")});
  EXPECT_NE(odd.to_json().find("\"stream_key\": \"other\""), std::string::npos);

  // Copies are deep.
  stream_context copy = context;
  copy.values.put("tracker_ip", "changed");
  EXPECT_EQ(context.values.get<std::string>("tracker_ip"), "10.0.0.1:3004");
}

TEST(GlobalDefaults, FixedValuesAndForms) {
  EXPECT_EQ(bench_ping_path, "/e?i=5900");
  EXPECT_EQ(cfu_event_name, "varno_cfu");
  EXPECT_EQ(ga_collect_path, "/collect");
  EXPECT_EQ(ga_collect_url, "http://" + ga_host + "/collect");
  EXPECT_EQ(ga_tracking_id, "UA-318264-07");
  EXPECT_EQ(ga_tracking_id.size(), 12u);
  EXPECT_EQ(config_file_name, "varno.cfg");
  EXPECT_EQ(node_not_found, "nodenotfound");
  EXPECT_EQ(analytics_log_subject, "analytics event");
  EXPECT_EQ(default_installer_url, "https://" + default_asset_host + "/varno_installer.run");
  EXPECT_EQ(default_update_url, "https://" + default_asset_host + "/update.json");
  EXPECT_EQ(default_chat_url, "https://" + default_chat_host + ":443");
  EXPECT_EQ(default_tracker_address, "127.0.0.1");
  EXPECT_EQ(default_local_app_host, "varno.localhost");
  // No outside host can ever answer for the deployment's names.
  for (const std::string* host : {&default_asset_host, &default_chat_host, &ga_host}) {
    EXPECT_EQ(host->substr(host->size() - 8), ".invalid") << *host;
  }
  const std::vector<std::string> origins = {"https://dev.varno.invalid",
                                            "https://staging.varno.invalid",
                                            "https://www.varno.invalid",
                                            "https://cdn.varno.invalid",
                                            "https://wallet-staging.varno.invalid",
                                            "https://wallet.varno.invalid"};
  EXPECT_EQ(allowed_origins, origins);
  EXPECT_EQ(trusted_signers, (std::vector<std::string>{"Korvane Inc", "Pellimor Inc",
                                                       "VARNO ENTERTAINMENT PTE. LTD"}));
  EXPECT_EQ(supported_languages.size(), 8u);
  for (const char* in : {"en", "zh-CN", "zh-TW", "pt", "tr", "de", "ja", "ja_JP"}) {
    EXPECT_EQ(supported_languages.count(in), 1u) << in;
  }
  for (const char* out : {"ja-JP", "zh", "EN", "zh_CN", ""})
    EXPECT_EQ(supported_languages.count(out), 0u) << out;
}

}  // namespace
