#pragma once
// One whole session of the program (web server, streamer and viewer sessions,
// database) in a folder of its own, for the session tests that run two or
// more of them side by side on loopback.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "session.hpp"
#include "streamer_test_support.h"
#include "support/TempDir.h"
#include "varno/headless_platform.hpp"

struct session_node {
  // `name`: the node's folder in `dir`; `rtmp_port`: its RTMP ingest;
  // `chat_server`: whether its broadcasts run the chat server;
  // `collector_port`: where its analytics reports go (0: the default).
  session_node(const varno::test::TempDir& dir, const std::string& name, uint16_t rtmp_port,
               bool chat_server, uint16_t collector_port = 0) {
    folder = dir.file(name);
    std::filesystem::create_directories(folder + "/ui/webui");
    session_options options;
    if (collector_port != 0) {
      options.analytics.port = collector_port;
      options.analytics.timeout = std::chrono::seconds(10);
    }
    options.streamer.rtmp_port = rtmp_port;
    s = std::make_unique<session>(
        &platform, nullptr, [](int) {}, "", folder, folder + "/varno.db", folder + "/ui",
        streamer_test::kTracker, chat_server, "varno.localhost", options);
    s->start();
  }
  std::string api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(s->web_port()) + "/api/" + path;
  }
  std::shared_ptr<viewer_session> current_viewer() {
    return s->run_on_session_thread([this] { return s->streams().current_viewer_session(); });
  }

  std::string folder;
  headless_platform platform;
  std::unique_ptr<session> s;
};
