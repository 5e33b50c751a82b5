#include "varno/app_settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
// Only the writer: the reader pulls in Boost.Bind's deprecated global placeholders.
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/json_parser/detail/write.hpp>

#include "basis/Text.h"
#include "basis/log/Log.h"
#include "varno/global_defaults.hpp"

namespace {

// Keys of the watch link's values are taken literally: a path type whose
// separator cannot occur in a text key keeps "a.b" one key.
boost::property_tree::ptree::path_type settings_literal_key(const std::string& key) {
  return boost::property_tree::ptree::path_type(key, '\0');
}

boost::system::error_code& error_ignored() {
  static thread_local boost::system::error_code error;
  return error;
}

}  // namespace

std::string stream_context::to_json() const {
  boost::property_tree::ptree out;
  out.put("stream_key", stream_key);
  for (const auto& child : values) {
    // The first child of a key gives its text; a child with children of its
    // own gives its (usually empty) own text, never its nested members.
    const auto found = values.get_child_optional(settings_literal_key(child.first));
    const std::string text = found ? found->data() : std::string();
    out.put(settings_literal_key(child.first), text);
  }
  std::ostringstream text;
  boost::property_tree::json_parser::write_json_internal(text, out, "stream_context", true);
  return text.str();
}

app_settings& app_settings::instance() {
  static app_settings settings;
  return settings;
}

app_settings::app_settings()
    : chat_url(default_chat_url),
      tracker(default_tracker_address),
      ui_host(default_local_app_host) {
  data_dir = choose_data_dir(program_folder(), std::getenv("XDG_DATA_HOME"), std::getenv("HOME"),
                             &data_dir_is_program_folder);
  ui_dir = data_dir;
  settle_paths();
}

boost::filesystem::path app_settings::program_folder() {
  boost::system::error_code error;
  const boost::filesystem::path program = boost::dll::program_location(error);
  if (error || program.empty()) return boost::filesystem::current_path(error);
  return program.parent_path();
}

boost::filesystem::path app_settings::choose_data_dir(const boost::filesystem::path& program_dir,
                                                      const char* xdg_data_home, const char* home,
                                                      bool* is_program_folder) {
  if (!program_dir.empty() && ::access(program_dir.c_str(), W_OK | X_OK) == 0) {
    if (is_program_folder != nullptr) *is_program_folder = true;
    return program_dir;
  }
  if (is_program_folder != nullptr) *is_program_folder = false;
  boost::filesystem::path base;
  // XDG Base Directory rules: only an absolute $XDG_DATA_HOME counts.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    base = xdg_data_home;
  } else if (home != nullptr && home[0] != '\0') {
    base = boost::filesystem::path(home) / ".local" / "share";
  } else if (const passwd* user = ::getpwuid(::getuid());
             user != nullptr && user->pw_dir != nullptr) {
    base = boost::filesystem::path(user->pw_dir) / ".local" / "share";
  } else {
    // No home folder at all: stay beside the current folder rather than in a
    // folder other users could have made.
    base = boost::filesystem::current_path(error_ignored());
  }
  boost::filesystem::path dir = base / "varno";
  boost::system::error_code error;
  boost::filesystem::create_directories(dir, error);
  if (error)
    BASIS_LOG(basis::log::kError, "cannot create data folder {}: {}", dir.string(),
              error.message());
  return dir;
}

std::string app_settings::instance_folder_name(const std::string& name) {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string("/\0", 2)) == std::string::npos;
  if (plain) return name;
  return "cn-" + basis::HexEncode(name);
}

boost::filesystem::path app_settings::instance_dir() const {
  if (instance_name == default_instance_name) return data_dir;
  return data_dir / instance_folder_name(instance_name);
}

void app_settings::settle_paths() {
  const bool named = instance_name != default_instance_name;
  if (background) {
    log_path = boost::filesystem::path(log_file);
    if (named && log_path.is_relative())
      log_path = boost::filesystem::path(instance_folder_name(instance_name)) / log_path;
    database_path = boost::filesystem::path(database);
  } else {
    log_path = instance_dir() / "logs" / log_file;
    database_path = data_dir / database;
  }
}

std::string app_settings::describe_data_dir() const {
  return "data folder " + data_dir.string() +
         (data_dir_is_program_folder ? " (the program folder)"
                                     : " (per-user folder; the program folder is not writable)");
}
