#pragma once
// The program's SQLite store: the user's channels, followed channels, one row
// of UI settings, the UI's key-value store and three small typed settings
// tables, in one file at schema version 13.
//
// Every failure throws std::system_error carrying SQLite's primary result code
// in sqlite_category() (what() is the library's English text for the code,
// e.g. "constraint failed" for 19). Every value reaches SQL as a bound
// parameter. Reads return texts of their full byte length (zero bytes
// included); an SQL NULL reads as the empty text, an integer as its decimal
// text.
//
// Thread safety: every operation holds the object's own mutex for its whole
// length, so any thread may call any operation.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class sqlite_error_category : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
  std::error_condition default_error_condition(int code) const noexcept override;
};

// The one process-wide instance.
const std::error_category& sqlite_category();

// One result row (column name -> text); empty when no row matched.
using db_row = std::map<std::string, std::string>;
// Result rows in the order the library returns them.
using db_rows = std::vector<std::unordered_map<std::string, std::string>>;

// One ui_store entry; both texts empty when the path has no entry.
struct ui_store_entry {
  std::string content_type;
  std::string data;
};

class database {
 public:
  static constexpr int schema_version = 13;
  // The int_settings key of the feedback-prompt flag.
  static constexpr int32_t show_feedback_prompt = 1;

  // Opens (creating when missing) the file at `path` (UTF-8), brings it to
  // version 13 (one transaction per migration step) and prepares the
  // statements. Throws when any of it fails; the connection is then closed.
  // A file whose stored version is negative is refused (SQLITE_CORRUPT); a
  // file at version 13 or above is opened without schema changes.
  explicit database(const std::string& path);
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  const std::string& path() const { return path_; }

  // How long the open and the migrations wait for a lock another process
  // holds (two instances starting together): they run on the start-up
  // thread.
  static constexpr std::chrono::milliseconds open_busy_timeout{5000};
  // How long an operation waits for such a lock before it fails with
  // SQLITE_BUSY, from the end of construction on: briefly, because the
  // operations run on the session thread, which also serves the REST routes
  // and the players.
  static constexpr std::chrono::milliseconds busy_timeout{100};
  void set_busy_timeout(std::chrono::milliseconds timeout);

  // Channels. Empty texts are stored as NULL (so an empty tracker_url, name or
  // stream_key fails with code 19); `created` is always stored as text.
  int32_t create_channel(std::string tracker_url, std::string name, std::string username,
                         std::string about, const std::array<uint8_t, 32>& swarm_key_seed,
                         std::string stream_key, std::string created, std::string wallet_address);
  void update_channel(std::string id, std::string tracker_url, std::string name,
                      std::string username, std::string about, std::string wallet_address,
                      std::string updated);
  // Keys id, tracker_url, name, schedule, username, keywords, stream_key,
  // created, about, wallet_address. `id` is compared as an SQL text value, so
  // "5" finds row 5 and a text that is no number finds nothing.
  db_row read_channel(std::string id);
  db_rows read_channels();
  // Keys tracker_url, swarm_key_seed (64 uppercase hex digits) and
  // wallet_address (what a publication announces); the first row wins when
  // several channels share the key.
  db_row read_channel_by_stream_key(const std::string& stream_key);

  // Follows. Empty texts are stored as NULL.
  int32_t create_follow(std::string stream_key, std::string tracker_url, std::string username,
                        std::string name, std::string note, std::string status);
  void update_follow(std::string id, std::string stream_key, std::string tracker_url,
                     std::string username, std::string name, std::string note, std::string status);
  void delete_follow(std::string id);
  // Keys id, stream_key, tracker_url, username, name, note, status.
  db_row read_follow(std::string id);
  db_rows read_follows();
  // The oldest follow of `stream_key` (letter case aside) on `tracker_url`;
  // empty when there is none. Files written before follows were kept one
  // per channel may hold several.
  db_row find_follow(const std::string& stream_key, const std::string& tracker_url);

  // The one settings row: keys id, locale, viewer_name, darkmode, created,
  // updated. locale, viewer_name and darkmode are stored as text even when
  // empty; an empty `updated` is stored as NULL.
  db_row read_settings();
  void update_settings(std::string locale, std::string viewer_name, std::string darkmode,
                       std::string updated);

  // The UI's key-value store. A missing or empty content type reads as
  // "application/octet-stream"; data comes back byte for byte.
  void write_ui_store(std::string path, std::string content_type, std::string data);
  ui_store_entry read_ui_store(std::string path);
  // A missing path is no error.
  void delete_ui_store(std::string path);
  // The bytes the UI store holds, paths, content types and data together,
  // leaving out the entry at `except_path` (the one a write would replace).
  uint64_t ui_store_bytes(std::string except_path);

  void set_int_setting(int32_t key, int64_t value);
  int64_t get_int_setting(int32_t key, int64_t default_value);
  void set_string_setting(int32_t key, std::string value);
  std::string get_string_setting(int32_t key, std::string default_value);

  // A transaction scope on `connection`: begins on construction ("begin
  // immediate transaction" when `immediate`), rolls back when it ends without
  // commit().
  class transaction {
   public:
    transaction(sqlite3* connection, bool immediate);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    // Commits; returns the library's result code. Only a successful commit
    // disarms the scope: after a failed one the scope still rolls back.
    int commit();

   private:
    sqlite3* connection_;
    bool armed_ = true;
  };

 private:
  static constexpr int statement_count = 15;

  void open_and_migrate(sqlite3** connection);
  // The file's "PRAGMA user_version"; throws for a negative one.
  int64_t read_user_version();
  void close();
  void finalize_statements();
  int32_t last_insert_id();
  db_rows query(const char* sql, const std::vector<std::string>& text_params);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, statement_count> statements_{};
  std::mutex mutex_;
};
