#pragma once
// The one process-wide settings object: built with its defaults on first use,
// filled at start-up from the configuration file and then the command line,
// read-mostly afterwards. All writes happen on the start-up thread before the
// session thread runs; no lock guards it.
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

// A watch link: the stream key and the link's extra pairs.
class stream_context {
 public:
  int32_t kind = 0;
  std::string stream_key;
  // One child per extra key, each with a text value ("tracker_ip" among
  // them once a watch link was parsed).
  boost::property_tree::ptree values;

  // One JSON object, every value a string, written indented: "stream_key"
  // first, then one member per child of `values` in order (the first of two
  // equal keys wins; a child with children of its own gives the empty text; a
  // "stream_key" among the values replaces the record's). Keys are taken
  // literally, '.' included.
  std::string to_json() const;
};

class app_settings {
 public:
  // The one object; constructed on the first call (thread-safe).
  static app_settings& instance();

  app_settings();

  // The instance name of a program started without "-cn" or "name".
  static constexpr const char* default_instance_name = "xawtmo0995NP634Q7H";

  // Window class, single-instance lock and browser-profile name.
  std::string instance_name = default_instance_name;
  bool custom_instance_name = false;
  // 0 debug, 1 info, 2 warning, 3 error.
  int32_t log_level = 3;
  bool background = false;
  bool enable_chat_server = false;
  std::string chat_url;
  ::stream_context stream_context;
  bool has_watch_link = false;
  // Where the database, logs and ".port" file live: the program file's folder
  // when it is writable, otherwise $XDG_DATA_HOME/varno (~/.local/share/varno
  // when the variable is unset), created on first use.
  boost::filesystem::path data_dir;
  // True when `data_dir` is the program file's folder.
  bool data_dir_is_program_folder = true;
  boost::filesystem::path ui_dir;
  std::string database = "varno.db";
  std::string log_file = "varno.log";
  uint64_t log_max_bytes = 100000000;
  uint64_t log_max_files = 20;
  bool custom_tracker = false;
  std::string tracker;
  std::string ui_host;
  bool bench_enabled = false;
  std::string bench_environment;

  // Start-up input (src/shell/cli.cpp), applied on the first thread before any
  // other thread exists. `read_config_file` reads "varno.cfg" from the
  // current folder (false when it cannot be opened); `parse_command_line`
  // applies the arguments after the program name (false only when a watch
  // link was rejected); `parse_watch_link` replaces `stream_context` when the
  // link is accepted and leaves the settings unchanged otherwise.
  static bool read_config_file(app_settings& settings);
  static bool read_config_file(app_settings& settings, const std::string& path);
  static bool parse_command_line(app_settings& settings, int argc, const char* const* argv);
  static bool parse_watch_link(app_settings& settings, const std::string& link);

  // One line for the start-up log saying which data folder is in use and why.
  std::string describe_data_dir() const;

  // The folder of this instance's own files (".port", logs, the web view's
  // data): `data_dir` for the default instance name, and for any other name
  // "<data_dir>/<name>", so instances beside each other never share them.
  // The database stays shared (`database_path`). A name that is not a plain
  // file name ("", ".", "..", or holding '/') stands there hex-encoded after
  // "cn-", so no name leads out of the data folder.
  boost::filesystem::path instance_dir() const;
  // The folder name that `instance_dir` uses for `name`.
  static std::string instance_folder_name(const std::string& name);

  // Where the files go, fixed by the start-up once the command line has been
  // read (`settle_paths`): with "-b" the log and the database are `log_file`
  // and `database` as given (relative to the current folder; a named
  // instance's relative log goes into a folder of its name there);
  // otherwise the log is "<instance_dir>/logs/<log_file>" and the database
  // "<data_dir>/<database>". Running without a window for another reason (no
  // display, the window failed) moves nothing.
  boost::filesystem::path log_path;
  boost::filesystem::path database_path;
  void settle_paths();

  // The folder that holds the running program file.
  static boost::filesystem::path program_folder();
  // The data folder for a program in `program_dir`: that folder when it is
  // writable, otherwise the per-user data folder from `xdg_data_home` (may be
  // null or empty) or `home` ("<home>/.local/share/varno"). Creates the
  // per-user folder when it is chosen; sets `*is_program_folder`.
  static boost::filesystem::path choose_data_dir(const boost::filesystem::path& program_dir,
                                                 const char* xdg_data_home, const char* home,
                                                 bool* is_program_folder);
};
