#include "analytics/bench_ping_payload.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "analytics/liveanalytics.hpp"
#include "basis/log/Log.h"

std::shared_ptr<bench_ping_payload::bench_ping_parameters> bench_ping_payload::parameters;
std::string bench_ping_payload::id;
std::string bench_ping_payload::environment;

bench_ping_payload::bench_ping_payload(std::string event_name, nlohmann::json fields, int report_id)
    : event_name_(std::move(event_name)),
      fields_(std::move(fields)),
      creation_time_(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()) {
  if (parameters) {
    url_ = parameters->url(report_id);
    host_ = parameters->host(report_id);
  }
}

bool bench_ping_payload::build_body(std::string* error) {
  try {
    if (!parameters) throw std::logic_error("no bench parameters installed");
    nlohmann::json object = nlohmann::json::object();
    object["h"] = id;
    object["env"] = environment;
    object["cl"] = parameters->client();
    object["v"] = parameters->version();
    object["rev"] = parameters->revision();
    object["cts"] = creation_time_;
    object["eventName"] = event_name_;
    object["ping_version"] = parameters->ping_version();
    if (!fields_.is_null()) {
      if (!fields_.is_object()) throw std::invalid_argument("fields are not a JSON object");
      for (const auto& item : fields_.items()) object[item.key()] = item.value();
    }
    // Throws for text that is not valid UTF-8.
    body_ = object.dump();
    built_ = true;
    return true;
  } catch (const std::exception& e) {
    built_ = false;
    if (error) *error = e.what();
    return false;
  }
}

std::string bench_ping_payload::body() {
  if (!built_) build_body();
  return body_;
}

void bench_ping_payload::send_request(std::shared_ptr<deruvir::report_submitter> submitter) {
  std::string error;
  // A body that cannot be built is never replaced by an older or empty one:
  // the report is dropped.
  if (!built_ && !build_body(&error)) {
    BASIS_LOG(basis::log::kError, "bench send_request, report dropped: {}", error);
    return;
  }
  BASIS_LOG(basis::log::kDebug, "bench send_request, payload: {} ", body_);
  submitter->send(url_, deruvir::method_post, body_, host_, parameters->path());
}

void bench_ping_payload::set_id(const std::string& text) {
  id = text;
  if (built_) build_body();
}

void bench_ping_payload::set_environment(const std::string& text) {
  environment = text;
  if (built_) build_body();
}
