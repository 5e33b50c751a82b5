#pragma once
// The parts of the session (the program's src/shell/session.hpp) that need no web
// server: the installation's id, the channel's tracker re-synchronisation,
// the process's signal set-up and the session's log lines.
#include <string>

class app_settings;
class database;

// Where the UI store keeps this instance's id: "/uid" for the default
// instance, "/uid/<name>" for an instance named with "-cn" (or the "name"
// key). Named instances share the database with the default one, and each
// needs an id of its own: the id is the app id its page writes chat with,
// and the streamer's chat server refuses viewers' lines that carry the
// streamer's app id.
std::string session_uid_path(const app_settings& settings);

// This instance's id, stored in the UI store under `path`
// (session_uid_path). Without one a fresh id of 16 random bytes (32
// lowercase hex digits) is stored and returned; a stored non-empty value is
// returned unchanged.
std::string session_load_uid(database& db, const std::string& path);

// Once per process, when a tracker was given on the command line or in the
// configuration file (`custom_tracker`, cleared here): channel 1's
// tracker_url becomes `tracker` when it differs. Failures are logged, never
// thrown.
void session_resync_channel(database& db, app_settings& settings, const std::string& tracker);

// Log lines of the session.
void session_log_db_path(const std::string& path);
void session_log_launch(const std::string& url);
void session_log_new_version(const std::string& version);
void session_log_thread_exception(const std::string& what);
