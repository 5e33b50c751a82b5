#include "varno/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

using varno::test::RunCommand;
using varno::test::TempDir;

// The schema of a fresh file as the sqlite3 tool prints it: the create texts
// as written, the added columns appended by "alter table".
const char* const kGoldenSchema =
    "CREATE TABLE int_settings (key integer primary key not null, value integer not null default "
    "0);\n"
    "CREATE TABLE string_settings (key integer primary key not null, value text not null default "
    "\"\");\n"
    "CREATE TABLE blob_settings (key integer primary key not null, value blob not null default "
    "(zeroblob(0)));\n"
    "CREATE TABLE ui_store (path text primary key not null,content_type text,data blob not null);\n"
    "CREATE TABLE channels (id integer primary key not null,tracker_url text not null,name text "
    "not null,"
    "schedule text,username text,keywords blob,swarm_key_seed blob not null,stream_key text not "
    "null,"
    "created text not null, about text default null, updated text default null, wallet_address "
    "text "
    "default null);\n"
    "CREATE TABLE settings (id integer primary key not null,locale text default \"\" not "
    "null,created text "
    "default current_timestamp,updated text default null, viewer_name text default \"\" not null, "
    "darkmode "
    "text default \"false\" not null);\n"
    "CREATE TABLE follows (id integer primary key not null,stream_key text not null,tracker_url "
    "text not "
    "null,username text default null,name text default null,note text default null,status text "
    "default "
    "null);\n";

// The schema steps 1 to 6 as an older program left them, for hand-made files.
const char* const kSchemaUpToVersion6 =
    "create table int_settings (key integer primary key not null, value integer not null default "
    "0);"
    "create table string_settings (key integer primary key not null, value text not null default "
    "\"\");"
    "create table blob_settings (key integer primary key not null, value blob not null default "
    "(zeroblob(0)));"
    "create table ui_store (path text primary key not null,content_type text,data blob not null);"
    "create table channels (id integer primary key not null,tracker_url text not null,name text "
    "not null,"
    "schedule text,username text,keywords blob,swarm_key_seed blob not null,stream_key text not "
    "null,"
    "created text not null);"
    "alter table channels add about text default null;"
    "alter table channels add updated text default null;"
    "create table settings (id integer primary key not null,locale text default \"en\" not null,"
    "created text default current_timestamp,updated text default null);"
    "insert into settings default values;";

// Runs `sql` through the sqlite3 tool on `file` and returns what it prints.
std::string Sql(const std::string& file, const std::string& sql) {
  const std::string script = file + ".sql";
  std::ofstream(script, std::ios::trunc) << sql << "\n";
  const auto result = RunCommand("sqlite3 -batch '" + file + "' < '" + script + "'");
  EXPECT_EQ(result.exitCode, 0) << sql << ": " << result.output;
  return result.output;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::array<uint8_t, 32> SeedOf(uint8_t first) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return seed;
}

int SqliteCode(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.code().category().name(), "sqlite3");
    return e.code().value();
  }
  return 0;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(varno::test::ProgramExists("sqlite3")) << "the sqlite3 tool is needed";
    ASSERT_TRUE(dir_.ok());
  }
  TempDir dir_{"varno-db"};
  std::string file_ = dir_.file("varno.db");
};

TEST_F(DatabaseTest, FreshFileHasVersion13TheGoldenSchemaAndOneSettingsRow) {
  { database db(file_); }
  EXPECT_EQ(Sql(file_, "PRAGMA user_version;"), "13\n");
  EXPECT_EQ(Sql(file_, ".schema"), kGoldenSchema);
  EXPECT_EQ(
      Sql(file_,
          "select id, quote(locale), quote(viewer_name), darkmode, quote(updated) from settings;"),
      "1|''|''|false|NULL\n");
  // created is the migration time in current_timestamp form.
  const std::string created = Sql(file_, "select created from settings;");
  EXPECT_EQ(created.size(), std::string("YYYY-MM-DD HH:MM:SS\n").size()) << created;
  EXPECT_EQ(Sql(file_, "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(DatabaseTest, Version6FileLosesItsSettingsRowAndKeepsItsChannels) {
  Sql(file_, std::string(kSchemaUpToVersion6) +
                 "insert into channels (tracker_url, name, swarm_key_seed, stream_key, created) "
                 "values ('t', 'old', x'00', 'k', 'c');"
                 "PRAGMA user_version = 6;");
  ASSERT_EQ(Sql(file_, "select locale from settings;"), "en\n");
  {
    database db(file_);
    const db_row settings = db.read_settings();
    EXPECT_EQ(settings.at("id"), "1");
    EXPECT_EQ(settings.at("locale"), "");
    EXPECT_EQ(settings.at("darkmode"), "false");
    EXPECT_EQ(db.read_channel("1").at("name"), "old");
  }
  EXPECT_EQ(Sql(file_, "PRAGMA user_version;"), "13\n");
  EXPECT_EQ(Sql(file_, "select count(*) from settings;"), "1\n");
  EXPECT_EQ(Sql(file_, ".schema"), kGoldenSchema);
}

TEST_F(DatabaseTest, TablesPresentAtVersion0FailWithSqlLogicErrorAndLeaveTheFileAsItWas) {
  Sql(file_, std::string(kSchemaUpToVersion6) +
                 "insert into ui_store values ('/uid', 'text/plain', 'me');");
  const std::string before = FileBytes(file_);
  try {
    database db(file_);
    FAIL() << "a file whose tables exist at version 0 opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 1);
    EXPECT_EQ(&e.code().category(), &sqlite_category());
    EXPECT_NE(std::string(e.what()).find("SQL logic error"), std::string::npos) << e.what();
  }
  EXPECT_EQ(FileBytes(file_), before);
  EXPECT_EQ(Sql(file_, "PRAGMA user_version;"), "0\n");
}

TEST_F(DatabaseTest, FailedLaterMigrationRollsBackThatStepOnly) {
  // Version 11 with a follows table already there: step 12 fails.
  { database db(file_); }
  Sql(file_, "PRAGMA user_version = 11; insert into ui_store values ('/uid', 'text/plain', 'me');");
  const std::string before = FileBytes(file_);
  EXPECT_EQ(SqliteCode([&] { database db(file_); }), 1);
  EXPECT_EQ(FileBytes(file_), before);
  EXPECT_EQ(Sql(file_, "PRAGMA user_version;"), "11\n");
  EXPECT_EQ(Sql(file_, "PRAGMA integrity_check;"), "ok\n");
  // Once the obstacle is gone the same step runs again and succeeds.
  Sql(file_, "drop table follows; alter table settings drop column darkmode;");
  { database db(file_); }
  EXPECT_EQ(Sql(file_, "PRAGMA user_version;"), "13\n");
  EXPECT_EQ(Sql(file_, "select data from ui_store;"), "me\n");
}

TEST_F(DatabaseTest, NegativeVersionIsRefusedUntouched) {
  Sql(file_, "create table mine (x); insert into mine values (42); PRAGMA user_version = -3;");
  const std::string before = FileBytes(file_);
  try {
    database db(file_);
    FAIL() << "a negative schema version was accepted";
  } catch (const std::system_error& e) {
    EXPECT_EQ(&e.code().category(), &sqlite_category());
    EXPECT_EQ(e.code().value(), SQLITE_CORRUPT);
    EXPECT_NE(std::string(e.what()).find("negative schema version -3"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(FileBytes(file_), before);
}

TEST_F(DatabaseTest, VersionAbove13OpensWithoutSchemaChanges) {
  { database db(file_); }
  Sql(file_, "create table mine (x); PRAGMA user_version = 20;");
  const std::string before = FileBytes(file_);
  { database db(file_); }
  EXPECT_EQ(FileBytes(file_), before);
  EXPECT_EQ(Sql(file_, "PRAGMA user_version;"), "20\n");
}

TEST_F(DatabaseTest, UnopenableFileThrowsInTheSqliteCategory) {
  EXPECT_EQ(SqliteCode([&] { database db(dir_.file("missing-folder/varno.db")); }),
            SQLITE_CANTOPEN);
  std::ofstream(dir_.file("junk.db")) << std::string(4096, 'x');
  EXPECT_EQ(SqliteCode([&] { database db(dir_.file("junk.db")); }), SQLITE_NOTADB);
}

TEST_F(DatabaseTest, TransactionScopeRollsBackUnlessCommitted) {
  { database db(file_); }
  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &connection), SQLITE_OK);
  {
    database::transaction scope(connection, true);
    ASSERT_EQ(sqlite3_exec(connection, "insert into int_settings values (5, 1)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(Sql(file_, "select count(*) from int_settings;"), "0\n");
  {
    database::transaction scope(connection, false);
    ASSERT_EQ(sqlite3_exec(connection, "insert into int_settings values (6, 1)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_EQ(scope.commit(), SQLITE_OK);
  }
  EXPECT_EQ(Sql(file_, "select key from int_settings;"), "6\n");
  // A nested begin fails and throws in the sqlite3 category.
  {
    database::transaction outer(connection, false);
    EXPECT_EQ(SqliteCode([&] { database::transaction inner(connection, true); }), SQLITE_ERROR);
  }
  sqlite3_close(connection);
}

TEST(SqliteCategory, NameAndMessages) {
  EXPECT_STREQ(sqlite_category().name(), "sqlite3");
  EXPECT_EQ(&sqlite_category(), &sqlite_category());
  EXPECT_EQ(sqlite_category().message(19), "constraint failed");
  EXPECT_EQ(sqlite_category().message(1), "SQL logic error");
  EXPECT_EQ(sqlite_category().message(12345), "unknown error");
  EXPECT_EQ(sqlite_category().default_error_condition(19),
            std::error_condition(19, sqlite_category()));
  EXPECT_STREQ(std::system_error(19, sqlite_category()).what(), "constraint failed");
}

TEST_F(DatabaseTest, ChannelRoundTripWithNullsForEmptyTexts) {
  database db(file_);
  EXPECT_TRUE(db.read_channel("1").empty());
  const auto seed = SeedOf(0xA0);
  ASSERT_EQ(db.create_channel("udp://127.0.0.1:3004", "My channel", "me", "", seed, "abc123",
                              "2026-01-01", ""),
            1);
  const db_row row = db.read_channel("1");
  const db_row expected = {{"id", "1"},
                           {"tracker_url", "udp://127.0.0.1:3004"},
                           {"name", "My channel"},
                           {"schedule", ""},
                           {"username", "me"},
                           {"keywords", ""},
                           {"stream_key", "abc123"},
                           {"created", "2026-01-01"},
                           {"about", ""},
                           {"wallet_address", ""}};
  EXPECT_EQ(row, expected);
  EXPECT_EQ(Sql(file_,
                "select quote(about), quote(wallet_address), quote(updated), hex(swarm_key_seed) "
                "from channels;"),
            "NULL|NULL|NULL|A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF\n");
  EXPECT_EQ(db.read_channel_by_stream_key("abc123"),
            (db_row{{"tracker_url", "udp://127.0.0.1:3004"},
                    {"swarm_key_seed",
                     "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"},
                    {"wallet_address", ""}}));
  EXPECT_TRUE(db.read_channel_by_stream_key("abc12").empty());

  db.update_channel("1", "udp://10.0.0.1", "Renamed", "", "about me", "wallet", "2026-02-02");
  const db_row updated = db.read_channel("1");
  EXPECT_EQ(updated.at("name"), "Renamed");
  EXPECT_EQ(updated.at("username"), "");
  EXPECT_EQ(updated.at("about"), "about me");
  EXPECT_EQ(updated.at("wallet_address"), "wallet");
  EXPECT_EQ(Sql(file_, "select quote(username), updated from channels;"), "NULL|2026-02-02\n");

  // The id is compared as a text value with the column's numeric affinity.
  EXPECT_EQ(db.read_channel("1.0").at("name"), "Renamed");
  EXPECT_TRUE(db.read_channel("abc").empty());
  EXPECT_TRUE(db.read_channel("2").empty());

  ASSERT_EQ(db.create_channel("t", "second", "", "", seed, "abc123", "", ""), 2);
  EXPECT_EQ(Sql(file_, "select quote(created) from channels where id = 2;"), "''\n");
  const db_rows rows = db.read_channels();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("name"), "Renamed");
  EXPECT_EQ(rows[1].at("name"), "second");
  // Two channels with one key: the first row's values.
  EXPECT_EQ(db.read_channel_by_stream_key("abc123").at("tracker_url"), "udp://10.0.0.1");
}

TEST_F(DatabaseTest, NotNullColumnsRefuseEmptyTextsWithCode19AndInsertNothing) {
  database db(file_);
  const auto seed = SeedOf(1);
  struct Case {
    std::function<void()> operation;
    const char* what;
  };
  const std::vector<Case> cases = {
      {[&] { db.create_channel("", "n", "u", "a", seed, "k", "c", "w"); },
       "channel without tracker"},
      {[&] { db.create_channel("t", "", "u", "a", seed, "k", "c", "w"); }, "channel without name"},
      {[&] { db.create_channel("t", "n", "u", "a", seed, "", "c", "w"); },
       "channel without stream key"},
      {[&] { db.create_follow("", "t", "u", "n", "note", "s"); }, "follow without stream key"},
      {[&] { db.create_follow("k", "", "u", "n", "note", "s"); }, "follow without tracker"},
  };
  for (const auto& c : cases) {
    try {
      c.operation();
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), 19) << c.what;
      EXPECT_STREQ(e.what(), "constraint failed") << c.what;
    }
  }
  EXPECT_TRUE(db.read_channels().empty());
  EXPECT_TRUE(db.read_follows().empty());
  // The statements were reset: the next call works.
  EXPECT_EQ(db.create_channel("t", "n", "", "", seed, "k", "c", ""), 1);
  EXPECT_EQ(db.create_follow("k", "t", "", "", "", ""), 1);
  EXPECT_EQ(SqliteCode([&] { db.update_channel("1", "", "n", "", "", "", ""); }), 19);
  EXPECT_EQ(db.read_channel("1").at("tracker_url"), "t");
  // An update to NULL in a not-null column fails too, and changes nothing.
  EXPECT_EQ(SqliteCode([&] { db.update_follow("1", "", "t", "", "", "", ""); }), 0 + 19);
}

TEST_F(DatabaseTest, FollowsRoundTripUpdateAndDelete) {
  database db(file_);
  ASSERT_EQ(db.create_follow("key1", "udp://t", "bob", "Bob's", "", "online"), 1);
  ASSERT_EQ(db.create_follow("key2", "udp://t", "", "", "", ""), 2);
  const db_row expected = {{"id", "1"},         {"stream_key", "key1"}, {"tracker_url", "udp://t"},
                           {"username", "bob"}, {"name", "Bob's"},      {"note", ""},
                           {"status", "online"}};
  EXPECT_EQ(db.read_follow("1"), expected);
  db.update_follow("2", "key2b", "udp://u", "ann", "Ann", "a note", "");
  EXPECT_EQ(db.read_follow("2").at("note"), "a note");
  EXPECT_EQ(Sql(file_, "select quote(status) from follows where id = 2;"), "NULL\n");
  db.delete_follow("1");
  db.delete_follow("1");
  db.delete_follow("nope");
  const db_rows rows = db.read_follows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("stream_key"), "key2b");
  EXPECT_TRUE(db.read_follow("1").empty());
}

// A follow is found by its key (letter case aside) and tracker; a file that
// holds the same follow twice (written before the follows route kept one per
// channel) still reads whole, and the oldest row is the one found.
TEST_F(DatabaseTest, FindFollowTakesTheOldestOfDuplicates) {
  database db(file_);
  ASSERT_EQ(db.create_follow("abc", "t:1", "", "", "", ""), 1);
  ASSERT_EQ(db.create_follow("abc", "t:1", "ann", "Ann's", "", ""), 2);
  ASSERT_EQ(db.create_follow("abc", "t:2", "", "", "", ""), 3);
  EXPECT_EQ(db.read_follows().size(), 3u);
  EXPECT_EQ(db.find_follow("ABC", "t:1").at("id"), "1");
  EXPECT_EQ(db.find_follow("abc", "t:2").at("id"), "3");
  EXPECT_TRUE(db.find_follow("abc", "t:3").empty());
  EXPECT_TRUE(db.find_follow("", "").empty());
}

TEST_F(DatabaseTest, SettingsRowStoresEmptyTextsAsTextAndEmptyUpdatedAsNull) {
  database db(file_);
  db.update_settings("de", "viewer", "true", "2026-03-03");
  EXPECT_EQ(db.read_settings().at("locale"), "de");
  EXPECT_EQ(db.read_settings().at("updated"), "2026-03-03");
  db.update_settings("", "", "", "");
  EXPECT_EQ(Sql(file_,
                "select quote(locale), quote(viewer_name), quote(darkmode), quote(updated) from "
                "settings;"),
            "''|''|''|NULL\n");
  const db_row row = db.read_settings();
  EXPECT_EQ(row.size(), 6u);
  EXPECT_EQ(row.at("id"), "1");
}

TEST_F(DatabaseTest, UiStoreKeepsBytesAndDefaultsTheContentType) {
  database db(file_);
  EXPECT_EQ(db.read_ui_store("/missing").content_type, "");
  EXPECT_EQ(db.read_ui_store("/missing").data, "");
  db.delete_ui_store("/missing");

  const std::string data("a\0b\0\xff\x01", 6);
  db.write_ui_store("/blob", "", data);
  EXPECT_EQ(db.read_ui_store("/blob").content_type, "application/octet-stream");
  EXPECT_EQ(db.read_ui_store("/blob").data, data);
  EXPECT_EQ(Sql(file_, "select quote(content_type) from ui_store;"), "''\n");

  db.write_ui_store("/blob", "text/plain", "");
  EXPECT_EQ(db.read_ui_store("/blob").content_type, "text/plain");
  EXPECT_EQ(db.read_ui_store("/blob").data, "");
  EXPECT_EQ(Sql(file_, "select typeof(data), length(data) from ui_store;"), "blob|0\n");

  Sql(file_, "update ui_store set content_type = NULL;");
  EXPECT_EQ(db.read_ui_store("/blob").content_type, "application/octet-stream");
  db.delete_ui_store("/blob");
  EXPECT_EQ(db.read_ui_store("/blob").content_type, "");
}

TEST_F(DatabaseTest, TypedSettings) {
  database db(file_);
  EXPECT_EQ(db.get_int_setting(database::show_feedback_prompt, 7), 7);
  db.set_int_setting(database::show_feedback_prompt, 0);
  EXPECT_EQ(db.get_int_setting(database::show_feedback_prompt, 7), 0);
  db.set_int_setting(2, INT64_MIN);
  EXPECT_EQ(db.get_int_setting(2, 0), INT64_MIN);
  EXPECT_EQ(db.get_string_setting(1, "default"), "default");
  db.set_string_setting(1, "");
  EXPECT_EQ(db.get_string_setting(1, "default"), "");
  db.set_string_setting(1, std::string("x\0y", 3));
  EXPECT_EQ(db.get_string_setting(1, ""), std::string("x\0y", 3));
  EXPECT_EQ(Sql(file_, "select value from int_settings where key = 1;"), "0\n");
}

// Texts that would change the statement if they were pasted into SQL.
const std::vector<std::string> kHostileTexts = {
    "'",
    "1' or '1'='1",
    "'; drop table channels;--",
    "1; drop table follows",
    "\"",
    std::string("nul\0inside", 10),
    std::string("\0", 1),
    std::string("1\0' or '1'='1", 13),
    "%s%n\\x00?1?",
};

TEST_F(DatabaseTest, HostileKeysAndValuesChangeNothingElseAndReadBackByteForByte) {
  database db(file_);
  const auto seed = SeedOf(9);
  ASSERT_EQ(db.create_channel("keep-tracker", "keep", "", "", seed, "keep-key", "c", ""), 1);
  ASSERT_EQ(db.create_follow("keep-key", "keep-tracker", "", "", "", ""), 1);
  db.write_ui_store("/keep", "text/plain", "kept");

  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // As keys: no row matches, nothing changes.
    EXPECT_TRUE(db.read_channel(text).empty());
    EXPECT_TRUE(db.read_follow(text).empty());
    EXPECT_TRUE(db.read_channel_by_stream_key(text).empty());
    db.update_channel(text, "x", "x", "x", "x", "x", "x");
    db.update_follow(text, "x", "x", "x", "x", "x", "x");
    db.delete_follow(text);
    db.delete_ui_store(text);
    EXPECT_EQ(db.read_ui_store(text).data, "");

    // As values: stored and read back exactly.
    const int32_t channel = db.create_channel(text, text, text, text, seed, text, text, text);
    const db_row row = db.read_channel(std::to_string(channel));
    for (const char* column :
         {"tracker_url", "name", "username", "about", "stream_key", "created", "wallet_address"}) {
      EXPECT_EQ(row.at(column), text) << column;
    }
    EXPECT_EQ(db.read_channel_by_stream_key(text).at("tracker_url"), text);
    const int32_t follow = db.create_follow(text, text, text, text, text, text);
    const db_row follow_row = db.read_follow(std::to_string(follow));
    for (const char* column : {"stream_key", "tracker_url", "username", "name", "note", "status"}) {
      EXPECT_EQ(follow_row.at(column), text) << column;
    }
    db.write_ui_store(text, text, text);
    EXPECT_EQ(db.read_ui_store(text).content_type, text);
    EXPECT_EQ(db.read_ui_store(text).data, text);
    db.update_settings(text, text, text, text);
    const db_row settings = db.read_settings();
    EXPECT_EQ(settings.at("locale"), text);
    EXPECT_EQ(settings.at("viewer_name"), text);
    EXPECT_EQ(settings.at("updated"), text);
    db.set_string_setting(3, text);
    EXPECT_EQ(db.get_string_setting(3, ""), text);
  }
  // Everything else is as it was.
  EXPECT_EQ(db.read_channel("1").at("name"), "keep");
  EXPECT_EQ(db.read_follow("1").at("stream_key"), "keep-key");
  EXPECT_EQ(db.read_ui_store("/keep").data, "kept");
  EXPECT_EQ(db.read_channels().size(), 1 + kHostileTexts.size());
  EXPECT_EQ(db.read_follows().size(), 1 + kHostileTexts.size());
  EXPECT_EQ(Sql(file_, ".schema"), kGoldenSchema);
  EXPECT_EQ(Sql(file_, "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(DatabaseTest, LockedFileIsReportedNotMistakenForAMissingRow) {
  database db(file_);
  db.write_ui_store("/uid", "text/plain", "user-1");
  ASSERT_EQ(db.create_channel("t", "n", "", "", SeedOf(2), "k", "c", ""), 1);
  db.set_busy_timeout(std::chrono::milliseconds(0));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive transaction", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(SqliteCode([&] { db.read_ui_store("/uid"); }), SQLITE_BUSY);
  EXPECT_EQ(SqliteCode([&] { db.read_channel("1"); }), SQLITE_BUSY);
  EXPECT_EQ(SqliteCode([&] { db.read_channels(); }), SQLITE_BUSY);
  EXPECT_EQ(SqliteCode([&] { db.read_channel_by_stream_key("k"); }), SQLITE_BUSY);
  EXPECT_EQ(SqliteCode([&] { db.create_follow("k", "t", "", "", "", ""); }), SQLITE_BUSY);
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);

  // Someone removes a table under us: the read fails loudly.
  ASSERT_EQ(sqlite3_exec(other, "drop table channels", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(SqliteCode([&] { db.read_channels(); }), SQLITE_ERROR);
  // The other operations still work afterwards.
  EXPECT_EQ(db.read_ui_store("/uid").data, "user-1");
}

}  // namespace

namespace {

// Sessions, web handlers and ingest threads share one database object.
TEST(DatabaseConcurrent, ThreadsWritingAndReadingTogetherLoseNothing) {
  // In memory: the subject is the threads, not the disk's fsyncs.
  varno::test::TempDir dir("varno-db-threads", "/dev/shm");
  ASSERT_TRUE(dir.ok());
  database db(dir.file("varno.db"));
  constexpr int kThreads = 4;
  constexpr int kEach = 30;
  std::vector<std::thread> threads;
  std::vector<std::vector<int32_t>> ids(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kEach; ++i) {
          const std::string name = std::to_string(t) + "/" + std::to_string(i);
          const int32_t id = db.create_channel("t", name, "", "", SeedOf(static_cast<uint8_t>(t)),
                                               "k" + name, "c", "");
          ids[t].push_back(id);
          if (db.read_channel(std::to_string(id)).at("name") != name) ++failures;
          db.write_ui_store("/" + name, "text/plain", name);
          if (db.read_ui_store("/" + name).data != name) ++failures;
          db.set_int_setting(t, i);
          db.read_channels();
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.read_channels().size(), static_cast<size_t>(kThreads * kEach));
  std::set<int32_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(db.get_int_setting(t, -1), kEach - 1);
}

}  // namespace

namespace {

// Two starts of the program on one data folder (instances of two names) open
// the same new file at once: each must find the whole schema, whichever of
// them made each step of it.
TEST(DatabaseConcurrent, ConnectionsOpeningANewFileTogetherAllFindItsSchema) {
  varno::test::TempDir dir("varno-db-open", "/dev/shm");
  ASSERT_TRUE(dir.ok());
  constexpr int kRounds = 10;
  constexpr int kOpeners = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string file = dir.file("varno-" + std::to_string(round) + ".db");
    std::atomic<int> ready{0};
    std::vector<std::string> failures(kOpeners);
    std::vector<std::thread> threads;
    for (int t = 0; t < kOpeners; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kOpeners) std::this_thread::yield();
        try {
          database db(file);
          db.set_int_setting(t, round);
          if (db.get_int_setting(t, -1) != round) failures[t] = "setting not read back";
          // The last steps of the schema: the follows table, the settings row.
          db.read_follows();
          if (db.read_settings().count("darkmode") == 0) failures[t] = "no settings row";
        } catch (const std::exception& e) {
          failures[t] = e.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kOpeners; ++t)
      EXPECT_EQ(failures[t], "") << "round " << round << ", opener " << t;
  }
}

}  // namespace
