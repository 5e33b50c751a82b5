#pragma once
// The program's fixed endpoints, file names and analytics identifiers, in one
// place. All are built before main runs and never change; the settings object
// copies the chat, tracker and local-app host values, and only that copy is
// changed by the configuration file and the command line.
//
// Every host here is a name under the reserved top-level domain ".invalid"
// (RFC 2606), so no one else can ever answer for it; a deployment replaces
// them with its own. The tracker default is the local loopback address, so a
// local varno-tracker serves out of the box on the tracker's default port.
#include <set>
#include <string>
#include <vector>

// Hosts of this deployment.
inline const std::string default_asset_host = "assets.varno.invalid";
inline const std::string default_chat_host = "chat.varno.invalid";
inline const std::string ga_host = "analytics.varno.invalid";
// The benchmark collector's domain: a report id's host is "i-<id>.b-49." followed by it.
inline const std::string bench_domain = "bench.varno.invalid";

// Application defaults.
inline const std::string default_installer_url =
    "https://" + default_asset_host + "/varno_installer.run";
inline const std::string default_chat_url = "https://" + default_chat_host + ":443";
inline const std::string default_update_url = "https://" + default_asset_host + "/update.json";
// Dotted IPv4 address without a port: the tracker's default port applies.
inline const std::string default_tracker_address = "127.0.0.1";
// The host name under which the embedded page reaches the local web server.
inline const std::string default_local_app_host = "varno.localhost";
inline const std::string config_file_name = "varno.cfg";

// Analytics defaults.
// "/e?i=" followed by the decimal bench id.
std::string make_bench_ping_path();
inline const std::string bench_ping_path = make_bench_ping_path();
inline const std::string cfu_event_name = "varno_cfu";
inline const std::string ga_collect_path = "/collect";
inline const std::string ga_collect_url = "http://" + ga_host + ga_collect_path;
inline const std::string ga_tracking_id = "UA-318264-07";

// Values read by single components.
// The page origins the web server accepts, in this order: the web front end in
// development, staging and production, the content-delivery host, the wallet
// service in staging and production. The web server copies the list and
// appends its own loopback and mapped-host origins.
inline const std::vector<std::string> allowed_origins = {
    "https://dev.varno.invalid",
    "https://staging.varno.invalid",
    "https://www.varno.invalid",
    "https://cdn.varno.invalid",
    "https://wallet-staging.varno.invalid",
    "https://wallet.varno.invalid",
};
// The default of every column read by the update handlers: where a read gives
// this text, the stored value is kept.
inline const std::string node_not_found = "nodenotfound";
// The UI locales the settings update accepts, compared byte for byte.
inline const std::set<std::string> supported_languages = {"en", "zh-CN", "zh-TW", "pt",
                                                          "tr", "de",    "ja",    "ja_JP"};
// The accepted signer names of a downloaded installer, in this order,
// compared as written.
inline const std::vector<std::string> trusted_signers = {"Korvane Inc", "Pellimor Inc",
                                                         "VARNO ENTERTAINMENT PTE. LTD"};
// First field of the report submitter's log lines.
inline const std::string analytics_log_subject = "analytics event";
