#include <cstdio>
#include <exception>
#include <iostream>
#include <random>

#include "basis/log/Log.h"
#include "varno/app_settings.hpp"
#include "varno/database.hpp"
#include "varno/session_parts.hpp"

std::string session_uid_path(const app_settings& settings) {
  if (!settings.custom_instance_name ||
      settings.instance_name == app_settings::default_instance_name)
    return "/uid";
  return "/uid/" + settings.instance_name;
}

std::string session_load_uid(database& db, const std::string& path) {
  const ui_store_entry entry = db.read_ui_store(path);
  std::string uid = entry.data;
  if (!uid.empty()) return uid;
  std::random_device source;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    const unsigned byte = static_cast<unsigned>(source()) & 0xffu;
    uid += digits[byte >> 4];
    uid += digits[byte & 0xf];
  }
  db.write_ui_store(path, entry.content_type, uid);
  return uid;
}

void session_resync_channel(database& db, app_settings& settings, const std::string& tracker) {
  if (!settings.custom_tracker) return;
  settings.custom_tracker = false;
  try {
    const db_row row = db.read_channel("1");
    if (row.empty()) return;
    const auto field = [&row](const char* key) {
      const auto it = row.find(key);
      return it == row.end() ? std::string() : it->second;
    };
    if (field("tracker_url") == settings.tracker) return;
    db.update_channel(field("id"), tracker, field("name"), field("username"), field("about"),
                      field("wallet_address"), std::string());
  } catch (const std::exception& e) {
    std::cerr << "session Constructor: Caught Exception->" << e.what() << std::endl;
    BASIS_LOG(basis::log::kError, "session Constructor: Failed to Update DB Channel - {}",
              e.what());
  }
}

void session_log_db_path(const std::string& path) {
  BASIS_LOGF(basis::log::kDebug, "Using db path: %s", path);
}

void session_log_launch(const std::string& url) {
  BASIS_LOGF(basis::log::kDebug, "UI launching url: %s", url);
}

void session_log_new_version(const std::string& version) {
  BASIS_LOG(basis::log::kDebug, "New Version {} is Available", version);
}

void session_log_thread_exception(const std::string& what) {
  BASIS_LOG(basis::log::kError, "exception in session thread: {}", what);
}
