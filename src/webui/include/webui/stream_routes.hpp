#pragma once
// The stream routes: GET "stream/:stream_key" (the page's player; with
// type=streamer the streamer's own preview), GET "stream/:stream_key/status"
// and DELETE "stream/:stream_key"; the current viewer session and the
// preview; the reset statistics reported to analytics.
//
// The status in the streamer's view ends with "live": "true" while a
// publication runs ("error" "false" alone also holds before the first).
//
// A request's stream key is checked before the connection is handed to a
// viewer session: a bad key is answered 400 {"message": ...}, never with a
// 200 header first.
//
// Threads: every route and `reset_viewer_session` run on the web server's
// thread. The getters for the other route groups (`current_viewer_session`,
// `preview`) too. The streamer bitrate of the reports is the page state's
// `streamer_bitrate` (PUT "analytics"). The preview's media arrive on RTMP connection threads
// through the streamer session's preview receivers.
#include <cstdint>
#include <memory>
#include <string>

#include "live/PeerNetworkConfig.h"
#include "webui/page_state.hpp"
#include "webui/route_groups.hpp"

class analytics_api;
class platform_api;
class streamer_session;
class viewer_session;

class stream_routes final : public webui_route_group {
 public:
  // Peer network settings of every viewer session made here.
  static PeerNetworkConfig viewer_network();

  // `streamer` may be null (no preview: type=streamer answers 400). The
  // analytics facade and the platform are the server's; the page's view and
  // bitrate are `page`'s. Nothing is owned; the server, the page state and
  // the streamer session must outlive this object.
  stream_routes(webui& server, page_state& page, streamer_session* streamer,
                PeerNetworkConfig network = viewer_network());
  // Stops and drops the current viewer session and the preview.
  ~stream_routes();
  stream_routes(const stream_routes&) = delete;
  stream_routes& operator=(const stream_routes&) = delete;

  void register_routes(api_router& router) override;

  void api_stream(webui& server, const webui_session_ptr& session);
  void api_read_stream_status(webui& server, const webui_session_ptr& session);
  void api_delete_stream(webui& server, const webui_session_ptr& session);

  // Reasons: 0 the program's stop, 1 DELETE "stream", 2 GET "stream";
  // `key` is the stream key the request names (unused for reason 0).
  void reset_viewer_session(int reason = 0, const std::string& key = {});
  // The preview (type=streamer): replaces any earlier one.
  void start_preview(webui& server, const webui_session_ptr& session);
  void stop_preview();
  // The preview's session status; 0 without a preview.
  int get_preview_status();

  const std::shared_ptr<viewer_session>& current_viewer_session() const { return current_; }
  const std::shared_ptr<viewer_session>& preview() const { return preview_; }

  // Reset statistics of the tracked stream key.
  const std::string& tracked_stream_key() const { return tracked_key_; }
  int reset_count() const { return reset_count_; }
  int request_session_reset() const { return request_session_reset_; }
  int max_viewers() const { return max_viewers_; }
  double max_duration() const { return max_duration_; }

 private:
  void track_viewer_session_reset(bool online, int reason, const std::string& key);
  void report_reset_viewer_session();
  void clear_reset_statistics();
  void report_live_startup(const std::string& action, const std::string& label,
                           const std::string& value);
  // The broadcast ended: the preview's reply ends cleanly and is released.
  void end_preview();

  page_state& page_;
  streamer_session* const streamer_;
  analytics_api* const analytics_;
  platform_api* const platform_;
  const PeerNetworkConfig network_;

  std::shared_ptr<viewer_session> current_;
  std::shared_ptr<viewer_session> preview_;
  uint64_t preview_receivers_ = 0;  // the streamer session's id; 0: none
  // Lets a handler posted from another thread see whether this object still
  // exists.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  bool track_next_key_ = false;
  std::string tracked_key_;
  int max_viewers_ = 0;
  int reset_count_ = 0;
  int request_session_reset_ = 0;
  int64_t last_reset_time_ = 0;
  double max_duration_ = 0.0;
};
