#include "webui/stream_routes.hpp"

#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "basis/log/Log.h"
#include "varno/analytics_api.hpp"
#include "varno/streamer_session.hpp"
#include "varno/viewer_session.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

int64_t stream_routes_now() { return static_cast<int64_t>(std::time(nullptr)); }

void stream_routes_put(boost::property_tree::ptree& tree, const std::string& key,
                       const std::string& value) {
  tree.push_back({key, boost::property_tree::ptree(value)});
}

}  // namespace

PeerNetworkConfig stream_routes::viewer_network() { return DesktopPeerNetwork(); }

stream_routes::stream_routes(webui& server, page_state& page, streamer_session* streamer,
                             PeerNetworkConfig network)
    : page_(page),
      streamer_(streamer),
      analytics_(server.analytics()),
      platform_(server.platform()),
      network_(std::move(network)) {}

stream_routes::~stream_routes() {
  try {
    stop_preview();
    if (current_) current_->stop();
    current_.reset();
  } catch (const std::exception& e) {
    BASIS_LOG(basis::log::kError, "stream_routes: stopping the players failed: {}", e.what());
  }
}

void stream_routes::register_routes(api_router& router) {
  router.add(http::verb::get, "stream/:stream_key", this, &stream_routes::api_stream,
             api_effects::some);
  router.add(http::verb::get, "stream/:stream_key/status", this,
             &stream_routes::api_read_stream_status);
  router.add(http::verb::delete_, "stream/:stream_key", this, &stream_routes::api_delete_stream);
}

void stream_routes::api_stream(webui& server, const webui_session_ptr& s) {
  BASIS_LOG(basis::log::kDebug, "webui::api_stream called");
  const std::string type = s->query("type");
  if (type == "streamer") {
    page_.streamer_view = true;
    start_preview(server, s);
    return;
  }
  page_.streamer_view = false;
  server.guarded(s, "api_stream.error", [&] {
    const std::string stream_key = s->route_param("stream_key");
    // The key is checked while the connection is still the server's, so a
    // bad key gets a 400 answer.
    viewer_session::parse_stream_key(stream_key);
    reset_viewer_session(2, stream_key);
    auto viewer =
        std::make_shared<viewer_session>(s->release_socket(), stream_key, s->query("tracker_url"),
                                         page_.streamer_view, platform_, analytics_, network_);
    current_ = std::move(viewer);
    current_->wait_for_error();
  });
  if (track_next_key_ && current_) tracked_key_ = current_->get_stream_key();
  track_next_key_ = false;
}

void stream_routes::api_read_stream_status(webui& server, const webui_session_ptr& s) {
  BASIS_LOG(basis::log::kDebug, "webui::api_read_stream_status called");
  server.guarded(s, "read_stream_status.error", [&] {
    bool error = false;
    int count = 0;
    uint64_t bitrate = 0;
    int64_t start_time = 0;
    bool live = false;
    boost::property_tree::ptree tree;
    std::string error_code;
    if (page_.streamer_view) {
      if (streamer_ != nullptr && streamer_->is_stopped()) {
        error = true;
        error_code = "2";
      }
      const int status = get_preview_status();
      if (status != 0) {
        BASIS_LOG(basis::log::kDebug,
                  "webui::api_read_stream_status() requesting streamer session reset.");
        error = true;
        error_code = std::to_string(status);
      }
      if (streamer_ != nullptr) {
        count = streamer_->get_viewers_count();
        bitrate = streamer_->get_bitrate();
        streamer_->update_bitrate();
        start_time = streamer_->get_start_time();
        live = streamer_->live_publication_count() > 0;
      }
    } else if (current_) {
      const int status = current_->get_session_status();
      if (status != 0) {
        BASIS_LOG(basis::log::kDebug,
                  "webui::api_read_stream_status() requesting session reset (status = {}).",
                  status);
        error = true;
        error_code = std::to_string(status);
        ++request_session_reset_;
      }
      count = current_->get_viewers_count();
      if (count > max_viewers_) max_viewers_ = count;
    }
    if (!error_code.empty()) stream_routes_put(tree, "error_code", error_code);
    stream_routes_put(tree, "error", error ? "true" : "false");
    stream_routes_put(tree, "viewers_count", std::to_string(count));
    if (page_.streamer_view) {
      stream_routes_put(tree, "bitrate", std::to_string(bitrate));
      stream_routes_put(tree, "start_time", std::to_string(start_time));
      // "error" false says only that nothing failed (also before the first
      // broadcast); whether a publication runs is this.
      stream_routes_put(tree, "live", live ? "true" : "false");
    }
    BASIS_LOG(
        basis::log::kDebug,
        "webui::api_read_stream_status() viewers_count: {}, isStreamerSession: {}, is_error: {}",
        count, page_.streamer_view, error);
    webui::answer_json(s, boost::beast::http::status::ok, tree);
  });
}

void stream_routes::api_delete_stream(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_delete_stream.error", [&] {
    BASIS_LOG(basis::log::kDebug, "webui::api_delete_stream");
    reset_viewer_session(1, s->route_param("stream_key"));
    stop_preview();
    boost::property_tree::ptree tree;
    stream_routes_put(tree, "stream_key", s->route_param("stream_key"));
    webui::answer_json(s, boost::beast::http::status::ok, tree);
  });
}

void stream_routes::start_preview(webui& server, const webui_session_ptr& s) {
  try {
    if (streamer_ == nullptr) throw std::runtime_error("No streamer session");
    stop_preview();
    auto preview =
        std::make_shared<viewer_session>(s->release_socket(), true, platform_, analytics_);
    preview_ = preview;
    // The broadcast's end ends the preview's reply, on the session thread
    // and only while it is still this preview. The id is set below, on this
    // thread, before any posted handler can run here.
    auto id = std::make_shared<uint64_t>(0);
    auto on_end = [&io = server.io_context(), alive = std::weak_ptr<int>(alive_), this, id] {
      boost::asio::post(io, [alive, this, id] {
        if (alive.lock() && *id != 0 && preview_receivers_ == *id) end_preview();
      });
    };
    *id = streamer_->add_preview_receivers(preview->audio_receiver(), preview->video_receiver(),
                                           std::move(on_end));
    preview_receivers_ = *id;
    preview->wait_for_error();
  } catch (const std::exception& e) {
    // The connection is still the server's unless the header write failed;
    // then this answer goes nowhere.
    BASIS_LOG(basis::log::kError, "stream_routes: preview failed: {}", e.what());
    server.answer_failure(s, e.what(), std::string());
  }
}

void stream_routes::stop_preview() {
  if (preview_receivers_ != 0 && streamer_ != nullptr) {
    // Returns when no delivery into the preview's muxer runs any more.
    streamer_->remove_preview_receivers(preview_receivers_);
  }
  preview_receivers_ = 0;
  if (preview_) preview_->stop();
  preview_.reset();
}

void stream_routes::end_preview() {
  // The streamer session has already let go of the receivers.
  preview_receivers_ = 0;
  if (preview_) preview_->finish();
  preview_.reset();
}

int stream_routes::get_preview_status() { return preview_ ? preview_->get_session_status() : 0; }

void stream_routes::reset_viewer_session(int reason, const std::string& key) {
  if (!current_) {
    last_reset_time_ = stream_routes_now();
    track_next_key_ = true;
    return;
  }
  BASIS_LOG(basis::log::kDebug, "reset_viewer_session called");
  track_viewer_session_reset(current_->is_streamer_online(), reason, key);
  current_->stop();
  current_.reset();
}

void stream_routes::track_viewer_session_reset(bool online, int reason, const std::string& key) {
  // `key` is the stream the request names (the next one to watch, or the
  // one to stop): a request for another key than the tracked one reports
  // the tracked key's statistics now, at the switch, before the new key's
  // time starts to count.
  switch (reason) {
    case 0:
      report_reset_viewer_session();
      break;
    case 1:
      if (key != tracked_key_) {
        if (max_duration_ >= 1.0) report_reset_viewer_session();
        clear_reset_statistics();
        tracked_key_ = key;
      }
      break;
    case 2:
      if (key != tracked_key_) {
        report_reset_viewer_session();
        clear_reset_statistics();
        tracked_key_ = key;
        // The new key's viewing starts now, as a first request's does.
        last_reset_time_ = stream_routes_now();
        break;
      }
      if (online) {
        ++reset_count_;
        if (analytics_ != nullptr) analytics_->increment_reset_count();
        report_live_startup("webui", "reset_viewer_session", "1");
        if (last_reset_time_ != 0) {
          const double d = std::difftime(static_cast<std::time_t>(stream_routes_now()),
                                         static_cast<std::time_t>(last_reset_time_));
          if (d > max_duration_) {
            max_duration_ = d;
            if (analytics_ != nullptr) analytics_->set_max_duration(d);
          }
        }
      }
      last_reset_time_ = stream_routes_now();
      break;
    default:
      break;
  }
}

void stream_routes::report_reset_viewer_session() {
  if (last_reset_time_ != 0) {
    const double d = std::difftime(static_cast<std::time_t>(stream_routes_now()),
                                   static_cast<std::time_t>(last_reset_time_));
    if (d > max_duration_) max_duration_ = d;
  }
  if (analytics_ == nullptr) return;
  nlohmann::json report;
  report["action"] = "webui_reset_viewer_session";
  report["reset_count"] = reset_count_;
  report["request_session_reset"] = request_session_reset_;
  report["max_duration"] = static_cast<int64_t>(std::llround(max_duration_));
  report["max_viewers"] = max_viewers_;
  report["streamer_bitrate"] = page_.streamer_bitrate;
  analytics_->send("r2erude_client", report);
}

void stream_routes::clear_reset_statistics() {
  tracked_key_.clear();
  max_viewers_ = 0;
  reset_count_ = 0;
  request_session_reset_ = 0;
  last_reset_time_ = 0;
  max_duration_ = 0.0;
  page_.streamer_bitrate = 0;
  if (analytics_ != nullptr) analytics_->reset_counters();
}

void stream_routes::report_live_startup(const std::string& action, const std::string& label,
                                        const std::string& value) {
  if (analytics_ != nullptr) analytics_->send_ga_event(0, "live_startup", action, label, value);
}
