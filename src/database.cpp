#include "varno/database.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>

namespace {

// Entry N takes the file from version N - 1 to N. The stored schema keeps the
// texts as written, double-quoted string defaults included, so they must
// never change: a new schema step is a new entry at the end.
const char* const db_migrations[database::schema_version] = {
    "create table int_settings (key integer primary key not null, value integer not null default "
    "0);"
    "create table string_settings (key integer primary key not null, value text not null default "
    "\"\");"
    "create table blob_settings (key integer primary key not null, value blob not null default "
    "(zeroblob(0)));"
    "create table ui_store (path text primary key not null,content_type text,data blob not null);",
    "create table channels (id integer primary key not null,tracker_url text not null,name text "
    "not null,"
    "schedule text,username text,keywords blob,swarm_key_seed blob not null,stream_key text not "
    "null,"
    "created text not null);",
    "alter table channels add about text default null;",
    "alter table channels add updated text default null;",
    "create table settings (id integer primary key not null,locale text default \"en\" not null,"
    "created text default current_timestamp,updated text default null);",
    "insert into settings default values;",
    "drop table if exists settings;",
    "create table settings (id integer primary key not null,locale text default \"\" not null,"
    "created text default current_timestamp,updated text default null);",
    "insert into settings default values;",
    "alter table settings add viewer_name text default \"\" not null;",
    "alter table channels add wallet_address text default null;",
    "create table follows (id integer primary key not null,stream_key text not null,tracker_url "
    "text not null,"
    "username text default null,name text default null,note text default null,status text default "
    "null);",
    "alter table settings add darkmode text default \"false\" not null;",
};

// The prepared statements, in the order they are prepared (finalized in
// reverse). Statements 5 and 6 have no operation but must still prepare.
enum db_statement_index {
  st_set_int,
  st_get_int,
  st_set_string,
  st_get_string,
  st_set_blob,
  st_get_blob,
  st_write_ui_store,
  st_read_ui_store,
  st_delete_ui_store,
  st_create_channel,
  st_update_channel,
  st_update_settings,
  st_create_follow,
  st_update_follow,
  st_delete_follow,
};

const char* const db_statement_texts[] = {
    "insert or replace into int_settings values (?1, ?2)",
    "select value from int_settings where key = ?1",
    "insert or replace into string_settings values (?1, ?2)",
    "select value from string_settings where key = ?1",
    "insert or replace into blob_settings values (?1, ?2)",
    "select value from blob_settings where key = ?1",
    "insert or replace into ui_store (path, content_type, data) values (?1, ?2, ?3)",
    "select content_type, data from ui_store where path = ?",
    "delete from ui_store where path = ?",
    "insert into channels (tracker_url, name, username, about, swarm_key_seed, stream_key, "
    "created, "
    "wallet_address) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "update channels set tracker_url = ?, name = ?, username = ?, about = ?, wallet_address = ?, "
    "updated = ? where id = ?",
    "update settings set locale = ?, viewer_name = ?, darkmode = ?, updated = ? where id = 1",
    "insert into follows (stream_key, tracker_url, username, name, note, status) values (?1, ?2, "
    "?3, ?4, "
    "?5, ?6)",
    "update follows set stream_key = ?, tracker_url = ?, username = ?, name = ?, note = ?, status "
    "= ? "
    "where id = ?",
    "delete from follows where id = ?",
};
static_assert(sizeof(db_statement_texts) / sizeof(db_statement_texts[0]) == 15, "statement table");

const char* const db_channel_columns =
    "select id, tracker_url, name, schedule, username, keywords, stream_key, created, about, "
    "wallet_address from channels";
const char* const db_follow_columns =
    "select id, stream_key, tracker_url, username, name, note, status from follows";

[[noreturn]] void db_throw(int code) { throw std::system_error(code, sqlite_category()); }
[[noreturn]] void db_throw(int code, const std::string& what) {
  throw std::system_error(code, sqlite_category(), what);
}

void db_exec_or_throw(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) db_throw(rc);
}

// Resets the statement and clears its bindings when the operation ends, by
// return or by exception, so the next use starts clean.
class db_statement_use {
 public:
  explicit db_statement_use(sqlite3_stmt* statement) : statement_(statement) {}
  ~db_statement_use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  db_statement_use(const db_statement_use&) = delete;
  db_statement_use& operator=(const db_statement_use&) = delete;

  void text(int index, const std::string& value) {
    // A non-null pointer even for the empty text, which SQLite would
    // otherwise bind as NULL.
    check(sqlite3_bind_text(statement_, index, value.empty() ? "" : value.data(),
                            static_cast<int>(value.size()), SQLITE_TRANSIENT));
  }
  void text_or_null(int index, const std::string& value) {
    if (value.empty()) {
      check(sqlite3_bind_null(statement_, index));
    } else {
      text(index, value);
    }
  }
  // text_or_null of each of `values` in turn, to parameters `first`, `first` + 1, ...
  void texts_or_null(int first, std::initializer_list<const std::string*> values) {
    for (const std::string* value : values) text_or_null(first++, *value);
  }
  void blob(int index, const void* data, size_t size) {
    if (size == 0) {
      check(sqlite3_bind_zeroblob(statement_, index, 0));
    } else {
      check(sqlite3_bind_blob(statement_, index, data, static_cast<int>(size), SQLITE_TRANSIENT));
    }
  }
  void integer(int index, int64_t value) { check(sqlite3_bind_int64(statement_, index, value)); }

  // One step; returns SQLITE_ROW, SQLITE_DONE or SQLITE_OK, throws otherwise.
  int step() {
    const int rc = sqlite3_step(statement_);
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) db_throw(rc);
    return rc;
  }

  sqlite3_stmt* get() const { return statement_; }

 private:
  static void check(int rc) {
    if (rc != SQLITE_OK) db_throw(rc);
  }
  sqlite3_stmt* statement_;
};

// A bound text may exceed what one SQLite value can hold; refuse it before
// the narrowing cast.
void db_check_length(const std::string& value) {
  if (value.size() > 0x7fffffffu) db_throw(SQLITE_TOOBIG);
}

std::string db_column_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return {};
  const auto* text = sqlite3_column_text(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

struct db_finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using db_owned_statement = std::unique_ptr<sqlite3_stmt, db_finalizer>;

db_owned_statement db_prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    db_throw(rc);
  }
  return db_owned_statement(statement);
}

db_row db_first_row(db_rows rows) {
  if (rows.empty()) return {};
  return db_row(rows.front().begin(), rows.front().end());
}

}  // namespace

const char* sqlite_error_category::name() const noexcept { return "sqlite3"; }

std::string sqlite_error_category::message(int code) const { return sqlite3_errstr(code); }

std::error_condition sqlite_error_category::default_error_condition(int code) const noexcept {
  return std::error_condition(code, *this);
}

const std::error_category& sqlite_category() {
  static const sqlite_error_category category;
  return category;
}

database::transaction::transaction(sqlite3* connection, bool immediate) : connection_(connection) {
  db_exec_or_throw(connection_, immediate ? "begin immediate transaction" : "begin transaction");
}

database::transaction::~transaction() {
  if (armed_) sqlite3_exec(connection_, "rollback transaction", nullptr, nullptr, nullptr);
}

int database::transaction::commit() {
  const int rc = sqlite3_exec(connection_, "commit transaction", nullptr, nullptr, nullptr);
  // A failed commit leaves the transaction open; the scope then still rolls
  // it back, so later statements never run inside a stale transaction.
  armed_ = rc != SQLITE_OK;
  return rc;
}

database::database(const std::string& path) : path_(path) {
  open_and_migrate(&db_);
  try {
    for (int i = 0; i < statement_count; ++i) {
      const int rc = sqlite3_prepare_v2(db_, db_statement_texts[i], -1, &statements_[i], nullptr);
      if (rc != SQLITE_OK) db_throw(rc);
    }
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  } catch (...) {
    finalize_statements();
    close();
    throw;
  }
}

database::~database() {
  finalize_statements();
  close();
}

void database::finalize_statements() {
  for (int i = statement_count - 1; i >= 0; --i) {
    sqlite3_finalize(statements_[i]);
    statements_[i] = nullptr;
  }
}

void database::open_and_migrate(sqlite3** connection) {
  if (path_.find('\0') != std::string::npos) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "database path holds a zero byte");
  }
  const int open_rc = sqlite3_open(path_.c_str(), connection);
  if (open_rc != SQLITE_OK) {
    // SQLite hands out a connection object even when the open fails.
    close();
    db_throw(open_rc);
  }
  try {
    // Another process (a second instance starting, the sqlite3 tool) may
    // hold the file briefly; the start-up waits for it rather than fail at
    // once. The operations afterwards wait only `busy_timeout`.
    sqlite3_busy_timeout(db_, static_cast<int>(open_busy_timeout.count()));

    // A file at the current version is opened without a write. Otherwise
    // each step reads the version again inside its own write transaction:
    // another start on the same folder (an instance of another name) may be
    // making the same file at the same moment, and a version read before
    // that start's step committed would run the step a second time.
    while (read_user_version() < schema_version) {
      transaction scope(db_, true);
      const int64_t version = read_user_version();
      if (version >= schema_version) break;  // the scope rolls back its empty transaction
      db_exec_or_throw(db_, db_migrations[version]);
      char pragma_text[128];
      std::snprintf(pragma_text, sizeof pragma_text, "PRAGMA user_version = %d;",
                    static_cast<int>(version + 1));
      db_owned_statement pragma = db_prepare(db_, pragma_text);
      const int step_rc = sqlite3_step(pragma.get());
      if (step_rc != SQLITE_OK && step_rc != SQLITE_ROW && step_rc != SQLITE_DONE)
        db_throw(step_rc);
      const int commit_rc = scope.commit();
      if (commit_rc != SQLITE_OK) db_throw(commit_rc);  // the scope rolls back
    }
    db_exec_or_throw(db_, "PRAGMA foreign_keys = true");
  } catch (...) {
    close();
    throw;
  }
}

int64_t database::read_user_version() {
  db_owned_statement pragma = db_prepare(db_, "PRAGMA user_version;");
  const int rc = sqlite3_step(pragma.get());
  if (rc != SQLITE_ROW) db_throw(rc);
  const int64_t version = sqlite3_column_int64(pragma.get(), 0);
  if (version < 0) {
    // Never written by this program: the file was made or damaged by
    // someone else, and migrating it would index the table with it.
    db_throw(SQLITE_CORRUPT,
             "refusing database with negative schema version " + std::to_string(version));
  }
  return version;
}

void database::close() {
  if (db_ == nullptr) return;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (sqlite3_close(db_) != SQLITE_BUSY) break;
    std::this_thread::sleep_for(std::chrono::nanoseconds(100000000));
  }
  db_ = nullptr;
}

void database::set_busy_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

int32_t database::last_insert_id() { return static_cast<int32_t>(sqlite3_last_insert_rowid(db_)); }

db_rows database::query(const char* sql, const std::vector<std::string>& text_params) {
  db_owned_statement statement = db_prepare(db_, sql);
  int index = 1;
  for (const auto& param : text_params) {
    db_check_length(param);
    const int rc = sqlite3_bind_text(statement.get(), index++, param.data(),
                                     static_cast<int>(param.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_throw(rc);
  }
  db_rows rows;
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) db_throw(rc);
    std::unordered_map<std::string, std::string> row;
    row.max_load_factor(1.0f);
    const int columns = sqlite3_column_count(statement.get());
    for (int c = 0; c < columns; ++c) {
      row.emplace(sqlite3_column_name(statement.get(), c), db_column_text(statement.get(), c));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int32_t database::create_channel(std::string tracker_url, std::string name, std::string username,
                                 std::string about, const std::array<uint8_t, 32>& swarm_key_seed,
                                 std::string stream_key, std::string created,
                                 std::string wallet_address) {
  for (const auto* value :
       {&tracker_url, &name, &username, &about, &stream_key, &created, &wallet_address}) {
    db_check_length(*value);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_create_channel]);
  use.texts_or_null(1, {&tracker_url, &name, &username, &about});
  use.blob(5, swarm_key_seed.data(), swarm_key_seed.size());
  use.text_or_null(6, stream_key);
  use.text(7, created);
  use.text_or_null(8, wallet_address);
  use.step();
  return last_insert_id();
}

void database::update_channel(std::string id, std::string tracker_url, std::string name,
                              std::string username, std::string about, std::string wallet_address,
                              std::string updated) {
  for (const auto* value :
       {&id, &tracker_url, &name, &username, &about, &wallet_address, &updated}) {
    db_check_length(*value);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_update_channel]);
  use.texts_or_null(1, {&tracker_url, &name, &username, &about, &wallet_address, &updated});
  use.text(7, id);
  use.step();
}

db_row database::read_channel(std::string id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_first_row(query((std::string(db_channel_columns) + " where id = ?1").c_str(), {id}));
}

db_rows database::read_channels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return query(db_channel_columns, {});
}

db_row database::read_channel_by_stream_key(const std::string& stream_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_first_row(
      query("select tracker_url, hex(swarm_key_seed) as swarm_key_seed, wallet_address from "
            "channels where stream_key = ?1 limit 1",
            {stream_key}));
}

int32_t database::create_follow(std::string stream_key, std::string tracker_url,
                                std::string username, std::string name, std::string note,
                                std::string status) {
  for (const auto* value : {&stream_key, &tracker_url, &username, &name, &note, &status})
    db_check_length(*value);
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_create_follow]);
  use.texts_or_null(1, {&stream_key, &tracker_url, &username, &name, &note, &status});
  use.step();
  return last_insert_id();
}

void database::update_follow(std::string id, std::string stream_key, std::string tracker_url,
                             std::string username, std::string name, std::string note,
                             std::string status) {
  for (const auto* value : {&id, &stream_key, &tracker_url, &username, &name, &note, &status}) {
    db_check_length(*value);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_update_follow]);
  use.texts_or_null(1, {&stream_key, &tracker_url, &username, &name, &note, &status});
  use.text(7, id);
  use.step();
}

void database::delete_follow(std::string id) {
  db_check_length(id);
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_delete_follow]);
  use.text(1, id);
  use.step();
}

db_row database::read_follow(std::string id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_first_row(query((std::string(db_follow_columns) + " where id = ?1").c_str(), {id}));
}

db_rows database::read_follows() {
  std::lock_guard<std::mutex> lock(mutex_);
  return query(db_follow_columns, {});
}

db_row database::find_follow(const std::string& stream_key, const std::string& tracker_url) {
  const std::string sql = std::string(db_follow_columns) +
                          " where lower(stream_key) = lower(?1) and tracker_url = ?2 order by id "
                          "limit 1";
  std::lock_guard<std::mutex> lock(mutex_);
  return db_first_row(query(sql.c_str(), {stream_key, tracker_url}));
}

db_row database::read_settings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_first_row(query(
      "select id, locale, viewer_name, darkmode, created, updated from settings where id = 1", {}));
}

void database::update_settings(std::string locale, std::string viewer_name, std::string darkmode,
                               std::string updated) {
  for (const auto* value : {&locale, &viewer_name, &darkmode, &updated}) db_check_length(*value);
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_update_settings]);
  use.text(1, locale);
  use.text(2, viewer_name);
  use.text(3, darkmode);
  use.text_or_null(4, updated);
  use.step();
}

void database::write_ui_store(std::string path, std::string content_type, std::string data) {
  for (const auto* value : {&path, &content_type, &data}) db_check_length(*value);
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_write_ui_store]);
  use.text(1, path);
  use.text(2, content_type);
  use.blob(3, data.data(), data.size());
  use.step();
}

ui_store_entry database::read_ui_store(std::string path) {
  db_check_length(path);
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_read_ui_store]);
  use.text(1, path);
  ui_store_entry entry;
  if (use.step() != SQLITE_ROW) return entry;
  entry.content_type = db_column_text(use.get(), 0);
  if (entry.content_type.empty()) entry.content_type = "application/octet-stream";
  const void* data = sqlite3_column_blob(use.get(), 1);
  const int size = sqlite3_column_bytes(use.get(), 1);
  if (data != nullptr && size > 0)
    entry.data.assign(static_cast<const char*>(data), static_cast<size_t>(size));
  return entry;
}

void database::delete_ui_store(std::string path) {
  db_check_length(path);
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_delete_ui_store]);
  use.text(1, path);
  use.step();
}

uint64_t database::ui_store_bytes(std::string except_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A blob's length is its byte count, read from the record header without
  // loading the data; a text's length counts characters, so texts (the
  // path, the content type) are measured as blobs.
  const db_rows rows = query(
      "select coalesce(sum(length(cast(path as blob)) + coalesce(length(cast(content_type as "
      "blob)), 0) + case typeof(data) when 'blob' then length(data) else "
      "coalesce(length(cast(data as blob)), 0) end), 0) as bytes from ui_store where path <> ?1",
      {except_path});
  if (rows.empty()) return 0;
  const auto bytes = rows.front().find("bytes");
  return bytes == rows.front().end() ? 0 : std::stoull(bytes->second);
}

void database::set_int_setting(int32_t key, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_set_int]);
  use.integer(1, key);
  use.integer(2, value);
  use.step();
}

int64_t database::get_int_setting(int32_t key, int64_t default_value) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_get_int]);
  use.integer(1, key);
  if (use.step() != SQLITE_ROW) return default_value;
  return sqlite3_column_int64(use.get(), 0);
}

void database::set_string_setting(int32_t key, std::string value) {
  db_check_length(value);
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_set_string]);
  use.integer(1, key);
  use.text(2, value);
  use.step();
}

std::string database::get_string_setting(int32_t key, std::string default_value) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_statement_use use(statements_[st_get_string]);
  use.integer(1, key);
  if (use.step() != SQLITE_ROW) return default_value;
  return db_column_text(use.get(), 0);
}
