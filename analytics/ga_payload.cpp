#include "analytics/ga_payload.hpp"

#include "analytics/liveanalytics.hpp"
#include "basis/log/Log.h"

std::shared_ptr<ga_payload::ga_ping_parameters> ga_payload::parameters;

ga_payload::ga_payload(const std::string& client_id, int sample_rate, int interactive,
                       const std::string& category, const std::string& action,
                       const std::string& label, const std::string& value) {
  fill(client_id, sample_rate, interactive, category, action, label, value);
}

ga_payload::ga_payload(const std::string& client_id, int sample_rate, int interactive,
                       const std::string& category, const std::string& action,
                       const std::string& label, int flag) {
  // The flag is sent inverted: 0 becomes "1", anything else "0".
  fill(client_id, sample_rate, interactive, category, action, label, flag == 0 ? "1" : "0");
}

void ga_payload::fill(const std::string& client_id, int sample_rate, int interactive,
                      const std::string& category, const std::string& action,
                      const std::string& label, const std::string& value) {
  pairs_["v"] = "1";
  pairs_["tid"] = parameters ? parameters->tracking_id() : std::string();
  pairs_["cid"] = client_id;
  pairs_["t"] = "event";
  pairs_["ec"] = category;
  pairs_["ea"] = action;
  pairs_["el"] = label;
  pairs_["ev"] = value;
  pairs_["ni"] = interactive != 0 ? "0" : "1";
  pairs_["an"] = parameters ? parameters->app_name() : std::string();
  pairs_["av"] = parameters ? parameters->app_version() : std::string();
  // Compared as unsigned, so a negative rate is out of range too.
  if (static_cast<unsigned>(sample_rate) <= 100u) pairs_["sf"] = std::to_string(sample_rate);
  build_body();
}

void ga_payload::build_body() {
  body_.clear();
  for (const auto& [key, value] : pairs_) {
    if (value.empty()) continue;
    if (!body_.empty()) body_ += '&';
    body_ += key;
    body_ += '=';
    body_ += value;
  }
}

std::string ga_payload::url() const { return parameters ? parameters->url() : std::string(); }

void ga_payload::send_request(std::shared_ptr<deruvir::report_submitter> submitter) {
  if (!parameters) {
    BASIS_LOG(basis::log::kError, "GA send_request, report dropped: {}",
              "no GA parameters installed");
    return;
  }
  BASIS_LOG(basis::log::kDebug, "GA send_request, payload: {} ", body_);
  submitter->send(parameters->url(), deruvir::method_post, body_, parameters->host(),
                  parameters->path());
}

void ga_payload::set_id(const std::string& id) {
  pairs_["cid"] = id;
  build_body();
}

void ga_payload::set_environment(const std::string& environment) {
  pairs_["env"] = environment;
  build_body();
}
