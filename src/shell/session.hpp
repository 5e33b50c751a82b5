#pragma once
// The application object between the program's start-up and everything
// else. It owns the I/O context and the thread that runs it (the session
// thread: the web server, the REST routes, the players' sockets, analytics
// reports, the update check), the analytics facade, the database, the
// streamer session (RTMP on 127.0.0.1:1935), the local web server with its
// REST route groups, the installation's id and the ".port" file through which a
// second start finds this instance.
//
//   session s(&platform, &update_platform, completion, chat_url, data_dir,
//             db_path, ui_dir, tracker, enable_chat_server, ui_host);
//   s.start();        // the session thread starts accepting
//   s.launch_ui();    // opens the UI's address in the browser
//   ...               // destroy on the thread that made it
//
// Construction, `ui_url`, `launch_ui` and destruction run on the thread that
// made the session; everything else on the session thread. An exception that
// escapes a handler on the session thread is logged and the thread runs on.
//
// The program's composition root: it wires the application library to the
// web server, so it lives with the program (the shell); what needs no web
// server lives in the application library (varno/session_parts.hpp).
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>

#include "analytics/http_report.hpp"
#include "basis/File.h"
#include "basis/log/Log.h"
#include "basis/net/Socket.h"
#include "varno/analytics_api.hpp"
#include "varno/app_settings.hpp"
#include "varno/database.hpp"
#include "varno/platform_api.hpp"
#include "varno/session_parts.hpp"
#include "varno/streamer_session.hpp"
#include "varno/viewer_session.hpp"
#include "webui/page_state.hpp"
#include "webui/route_groups.hpp"
#include "webui/session_routes.hpp"
#include "webui/stream_routes.hpp"
#include "webui/webui.hpp"

// Writes `port` as decimal digits (nothing else) to "<folder>/.port",
// replacing what was there. A file that cannot be written is logged.
inline void write_port_file(uint16_t port, const boost::filesystem::path& folder) {
  basis::OutputFile file((folder / ".port").string());
  if (!file) {
    BASIS_LOG(basis::log::kError, "Failed to write port file!");
    return;
  }
  file << static_cast<unsigned>(port);
}

// What the program leaves at its defaults and tests choose.
struct session_options {
  // The analytics collectors' port and limits.
  http_report_options analytics;
  // The RTMP listener and the streamer's clock.
  streamer_session_options streamer;
  // Peer network settings of the viewer sessions.
  PeerNetworkConfig viewer_network = stream_routes::viewer_network();
  // Started on the session thread before it runs its handlers (the
  // program's update check); empty: none.
  std::function<void(boost::asio::io_context&, update_platform_api*, analytics_api*)>
      start_update_check;
};

class session : public update_interface {
 public:
  // Opens the database at `db_path` (creating and migrating it), the web
  // server on 127.0.0.1 (a port the system picks) and the RTMP listener;
  // loads or makes the installation's id; writes ".port" in `data_dir`.
  // Exceptions of the database and the web server leave the constructor.
  session(platform_api* platform, update_platform_api* update_platform,
          std::function<void(int)> completion, std::string chat_url,
          boost::filesystem::path data_dir, boost::filesystem::path db_path,
          boost::filesystem::path ui_dir, std::string tracker, bool enable_chat_server,
          std::string ui_host, session_options options = {})
      : uid_path_(session_uid_path(app_settings::instance())),
        work_(boost::asio::make_work_guard(io_)),
        platform_(platform),
        analytics_(io_, options.analytics),
        db_(db_path.string()),
        streamer_(std::make_unique<streamer_session>(
            &db_, &analytics_, enable_chat_server,
            streamer_options_of_instance(options.streamer, uid_path_))),
        web_(io_, std::move(ui_dir), &db_, platform, &analytics_, std::move(completion),
             enable_chat_server, std::move(chat_url), tracker, std::move(ui_host)),
        stream_routes_(
            std::make_unique<stream_routes>(web_, page_, streamer_.get(), options.viewer_network)),
        other_routes_(
            std::make_unique<session_routes>(&db_, streamer_.get(), stream_routes_.get(), page_)),
        update_platform_(update_platform),
        settings_(&app_settings::instance()),
        start_update_check_(std::move(options.start_update_check)) {
    basis::net::IgnoreSigpipe();
    webui_route_groups groups = other_routes_->groups();
    groups.push_back(stream_routes_.get());
    web_.set_route_groups(groups);
    // Without the port the program still runs: it just cannot broadcast.
    streamer_->start_rtmp_server();
    uid_ = session_load_uid(db_, uid_path_);
    web_.set_app_id_path(uid_path_);
    analytics_.set_enabled(settings_->bench_enabled);
    analytics_.set_environment_type(settings_->bench_environment);
    analytics_.set_id(uid_);
    session_log_db_path(db_path.string());
    session_resync_channel(db_, *settings_, tracker);
    web_port_ = web_.local_port();
    write_port_file(web_port_, data_dir);
  }

  // Stops accepting, stops the players, stops the session thread and joins
  // it, ends every RTMP connection; then the web server (which calls the
  // completion callback with 0), the database and the analytics facade go.
  ~session() override {
    auto stop_on_session_thread = [this] {
      web_.stop_accepting();
      stream_routes_->reset_viewer_session();
      stream_routes_->stop_preview();
      work_.reset();
      io_.stop();
    };
    if (thread_.joinable() && !io_.stopped()) {
      boost::asio::post(io_, stop_on_session_thread);
      thread_.join();
    } else {
      if (thread_.joinable()) thread_.join();
      stop_on_session_thread();
    }
    streamer_->shutdown();
    // Completions made ready by the closes above (the players' aborted
    // sends and reads) run now, so the players go while everything they
    // report to still exists.
    try {
      io_.restart();
      io_.poll();
    } catch (const std::exception& e) {
      session_log_thread_exception(e.what());
    }
    uid_.clear();
    // The server keeps no route of the groups that go.
    web_.set_route_groups({});
    other_routes_.reset();
    stream_routes_.reset();
  }

  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Starts the session thread (std::system_error when it cannot be made).
  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // "http://127.0.0.1:<port>/gui/index.html".
  std::string ui_url() const {
    return "http://127.0.0.1:" + std::to_string(web_.local_port()) + "/gui/index.html";
  }
  // Opens `ui_url()` through the platform.
  void launch_ui() {
    const std::string url = ui_url();
    session_log_launch(url);
    if (platform_ != nullptr) platform_->open_url(url);
  }

  void new_version_available(const std::string& version) override {
    session_log_new_version(version);
  }

  const std::string& uid() const { return uid_; }
  uint16_t web_port() const { return web_port_; }
  boost::asio::io_context& io_context() { return io_; }
  analytics_api& analytics() { return analytics_; }
  database& db() { return db_; }
  webui& web() { return web_; }
  streamer_session& streamer() { return *streamer_; }
  // The stream routes' state (current viewer session, preview); use it on
  // the session thread (see `run_on_session_thread`).
  stream_routes& streams() { return *stream_routes_; }

  // Runs `work` on the session thread and waits for it (the thread must be
  // running). Its exception is rethrown here.
  template <typename Work>
  auto run_on_session_thread(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  static streamer_session_options streamer_options_of_instance(streamer_session_options options,
                                                               const std::string& uid_path) {
    options.app_id_path = uid_path;
    return options;
  }

  void run() {
    try {
      web_.start();
      if (start_update_check_) start_update_check_(io_, update_platform_, &analytics_);
    } catch (const std::exception& e) {
      session_log_thread_exception(e.what());
    }
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        session_log_thread_exception(e.what());
      } catch (...) {
        session_log_thread_exception("unknown exception");
      }
    }
  }

  // Where this instance's id lives in the UI store (session_uid_path).
  const std::string uid_path_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  platform_api* platform_;
  analytics_api analytics_;
  database db_;
  // The RTMP connections reach the database and the facade; it goes after
  // the web server and the routes that use it.
  std::unique_ptr<streamer_session> streamer_;
  webui web_;
  // What the page's requests leave for later ones (the stream, settings,
  // message and tipping routes read and write it).
  page_state page_;
  std::unique_ptr<stream_routes> stream_routes_;
  // The settings, channel, follow, message and tipping groups.
  std::unique_ptr<session_routes> other_routes_;
  std::string uid_;
  update_platform_api* update_platform_;
  uint16_t web_port_ = 0;
  app_settings* settings_;
  std::function<void(boost::asio::io_context&, update_platform_api*, analytics_api*)>
      start_update_check_;
};
