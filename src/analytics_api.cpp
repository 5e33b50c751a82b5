#include "varno/analytics_api.hpp"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

#include "analytics/bench_ping_payload.hpp"
#include "analytics/ga_payload.hpp"
#include "basis/log/Log.h"
#include "varno/analytics_parameters.hpp"
#include "varno/global_defaults.hpp"

namespace {

// Rounds half away from zero (2.5 -> 3, -2.5 -> -3). A value beyond the
// 64-bit range is clamped to it and NaN counts as 0, so no conversion is ever
// undefined.
int64_t analytics_round_duration(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

constexpr int analytics_sample_rate = 100;

}  // namespace

analytics_api::analytics_api(boost::asio::io_context& io, http_report_options options)
    : io_(io), resolver_(io), report_(http_report::create(io, resolver_, options)) {}

analytics_api::~analytics_api() = default;

bool analytics_api::submit(std::unique_ptr<http_report_payload> payload) {
  if (!enabled_.load()) return true;
  payload->set_id(id_);
  payload->set_environment(environment_type_);
  try {
    report_->send(*payload);
  } catch (const std::bad_weak_ptr& e) {
    std::cout << "Failed to send report: " << e.what() << std::endl;
    return false;
  }
  return true;
}

void analytics_api::send_event(const std::string& event_name, const std::string& action,
                               const std::string& label_key, const std::string& label_value) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json fields = {{"action", action}};
  if (!label_key.empty()) fields[label_key] = label_value;
  submit(std::make_unique<bench_ping_payload>(event_name, std::move(fields), bench_report_id));
}

void analytics_api::send(const std::string& event_name, const nlohmann::json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  submit(std::make_unique<bench_ping_payload>(event_name, fields, bench_report_id));
}

void analytics_api::send_reset_viewer_session_periodic(const std::string& event_name) {
  nlohmann::json fields = {{"action", "webui_reset_viewer_session_periodic"},
                           {"reset_count", reset_count_.load()},
                           {"max_duration", analytics_round_duration(max_duration_.load())}};
  auto payload =
      std::make_unique<bench_ping_payload>(event_name, std::move(fields), bench_report_id);
  std::lock_guard<std::mutex> lock(mutex_);
  submit(std::move(payload));
}

void analytics_api::cfu_report() {
  std::lock_guard<std::mutex> lock(mutex_);
  BASIS_LOG(basis::log::kDebug, "cfu_report(), uid: {} ", id_);
  nlohmann::json fields = {{"action", "cfu.r2erude." + std::to_string(client_version_number)}};
  submit(std::make_unique<bench_ping_payload>(cfu_event_name, std::move(fields), bench_report_id));
}

void analytics_api::send_ga_event(int interactive, const std::string& category,
                                  const std::string& action, const std::string& label,
                                  const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  submit(std::make_unique<ga_payload>(id_, analytics_sample_rate, interactive, category, action,
                                      label, value));
}

void analytics_api::send_ga_flag_event(int interactive, const std::string& category,
                                       const std::string& action, const std::string& label,
                                       int flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  submit(std::make_unique<ga_payload>(id_, analytics_sample_rate, interactive, category, action,
                                      label, flag));
}

void analytics_api::set_enabled(bool enabled) { enabled_.store(enabled); }

void analytics_api::set_environment_type(const std::string& environment_type) {
  if (!enabled_.load()) return;
  if (environment_type.empty()) {
    BASIS_LOG(basis::log::kError, "Error: environment type is empty.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  environment_type_ = environment_type;
}

void analytics_api::set_id(const std::string& id) {
  if (!enabled_.load()) return;
  if (id.empty()) {
    BASIS_LOG(basis::log::kError, "Error: id is empty.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  id_ = id;
}

std::string analytics_api::id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id_;
}

std::string analytics_api::environment_type() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return environment_type_;
}

void analytics_api::increment_reset_count() { reset_count_.fetch_add(1); }

void analytics_api::set_max_duration(double duration) { max_duration_.store(duration); }

void analytics_api::reset_counters() {
  reset_count_.store(0);
  max_duration_.store(0.0);
}
