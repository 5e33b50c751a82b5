#pragma once
// The one object through which the application reports analytics events.
//
// Each send operation builds one payload (a benchmark ping or a Google
// Analytics hit), stamps it with the user id and the environment, and hands
// it to the report sender, which delivers it on the io context; callers
// never wait for the network. Sending is off until set_enabled(true): then
// every payload is built and dropped unsent. Because set_id and
// set_environment_type are ignored while sending is off, enable first, then
// set the environment, then the id.
//
// Threads: the send operations may be called from any thread; they are
// serialised by the facade's lock, which is always taken before the report
// sender's. The counters may be written and read from any thread.
// Lifetime: destroy the facade only while no thread runs `io`'s completions
// (after the io context has stopped); reports still in flight are abandoned.
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include <boost/asio/io_context.hpp>

#include "analytics/http_report.hpp"
#include "analytics/resolver.hpp"

class http_report_payload;

class analytics_api {
 public:
  // `options` chooses the collectors' port (80 unless a test says otherwise),
  // the submission time-out and the status-line limit.
  explicit analytics_api(boost::asio::io_context& io, http_report_options options = {});
  ~analytics_api();

  analytics_api(const analytics_api&) = delete;
  analytics_api& operator=(const analytics_api&) = delete;

  // Bench fields: "action", plus `label_key` = `label_value` (a JSON string)
  // when the key is not empty.
  void send_event(const std::string& event_name, const std::string& action,
                  const std::string& label_key, const std::string& label_value);
  // Bench fields: the caller's object.
  void send(const std::string& event_name, const nlohmann::json& fields);
  // Bench fields: "action" = "webui_reset_viewer_session_periodic",
  // "reset_count" and "max_duration" rounded half away from zero (integers).
  void send_reset_viewer_session_periodic(const std::string& event_name);
  // The daily check-in: event "varno_cfu", action "cfu.r2erude.73400369".
  void cfu_report();
  // A GA event hit with client id = the user id and sample rate 100.
  void send_ga_event(int interactive, const std::string& category, const std::string& action,
                     const std::string& label, const std::string& value);
  // As send_ga_event with "ev" = "1" for flag 0 and "0" otherwise.
  void send_ga_flag_event(int interactive, const std::string& category, const std::string& action,
                          const std::string& label, int flag);

  void set_enabled(bool enabled);
  // Ignored while sending is off; an empty text is refused with an ERROR line.
  void set_environment_type(const std::string& environment_type);
  void set_id(const std::string& id);

  void increment_reset_count();
  // Stores the value as given; the caller keeps the maximum.
  void set_max_duration(double duration);
  void reset_counters();

  boost::asio::io_context& io_context() { return io_; }
  bool enabled() const { return enabled_.load(); }
  std::string id() const;
  std::string environment_type() const;
  int reset_count() const { return reset_count_.load(); }
  double max_duration() const { return max_duration_.load(); }
  // Reports handed to the sender and not yet finished.
  std::size_t reports_in_flight() const { return report_->in_flight(); }

 private:
  // Runs under `mutex_`: stamps and hands over the payload unless sending is
  // off; false when the sender failed with std::bad_weak_ptr.
  bool submit(std::unique_ptr<http_report_payload> payload);

  boost::asio::io_context& io_;
  // Kept alive until after the report, which holds a reference to it.
  deruvir::resolver_live resolver_;
  std::shared_ptr<http_report> report_;
  std::string id_;
  std::string environment_type_;
  mutable std::mutex mutex_;
  std::atomic<int> reset_count_{0};
  std::atomic<double> max_duration_{0.0};
  std::atomic<bool> enabled_{false};
};
