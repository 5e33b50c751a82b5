#pragma once
// A Google Analytics Measurement Protocol "event" hit. Its pairs are kept in
// byte-wise key order and the body lists every pair with a non-empty value as
// key=value, joined by '&', written as they are (no URL encoding):
// an, av, cid, ea, ec, el, env, ev, ni, sf, t, tid, v.
#include <map>
#include <memory>
#include <string>

#include "analytics/http_report_payload.hpp"

class ga_payload : public http_report_payload {
 public:
  class ga_ping_parameters {
   public:
    virtual ~ga_ping_parameters() = default;
    virtual std::string url() const = 0;
    virtual std::string host() const = 0;
    virtual std::string tracking_id() const = 0;
    virtual std::string app_name() const = 0;
    virtual std::string app_version() const = 0;
    virtual std::string path() const = 0;
  };

  // Installed once before the first hit is built.
  static std::shared_ptr<ga_ping_parameters> parameters;

  // "ev" = `value`. "ni" is "0" when `interactive` is not 0 and "1" when it
  // is; "sf" is present only for a sample rate in 0..100.
  ga_payload(const std::string& client_id, int sample_rate, int interactive,
             const std::string& category, const std::string& action, const std::string& label,
             const std::string& value);
  // "ev" = "1" when `flag` is 0 and "0" when it is not.
  ga_payload(const std::string& client_id, int sample_rate, int interactive,
             const std::string& category, const std::string& action, const std::string& label,
             int flag);

  std::string body() override { return body_; }
  std::string url() const override;
  const char* kind() const override { return "GA"; }
  bool form_encoded() const override { return true; }
  // Without installed parameters the hit is dropped with an ERROR line.
  void send_request(std::shared_ptr<deruvir::report_submitter> submitter) override;
  void set_id(const std::string& id) override;
  void set_environment(const std::string& environment) override;

  const std::map<std::string, std::string>& pairs() const { return pairs_; }

 private:
  void fill(const std::string& client_id, int sample_rate, int interactive,
            const std::string& category, const std::string& action, const std::string& label,
            const std::string& value);
  void build_body();

  std::map<std::string, std::string> pairs_;
  std::string body_;
};
