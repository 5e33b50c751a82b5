#pragma once
// The benchmark ping: a JSON object with the client's fixed fields and the
// event's own fields, posted to the benchmark endpoint of a report id.
//
// The body is one compact JSON object whose keys come out in ascending byte
// order: "h" (the class-wide id), "env" (the class-wide environment), "cl",
// "v", "rev", "cts" (creation time, seconds since 1970 UTC), "eventName",
// "ping_version", then every key of the caller's fields, which replaces a
// fixed key of the same name.
//
// Class-wide state (`parameters`, `id`, `environment`) is written and read
// only under the analytics facade's lock; the parameters are installed once
// before the first payload is built.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "analytics/http_report_payload.hpp"

class bench_ping_payload : public http_report_payload {
 public:
  // What differs between applications: endpoints, version and client names.
  class bench_ping_parameters {
   public:
    virtual ~bench_ping_parameters() = default;
    virtual std::string host(int report_id) const = 0;
    virtual std::string url(int report_id) const = 0;
    virtual int version_number() const = 0;
    virtual int revision() const = 0;
    virtual std::string version() const = 0;
    virtual std::string client() const = 0;
    virtual std::string path() const = 0;
    virtual int ping_version() const = 0;
  };

  static std::shared_ptr<bench_ping_parameters> parameters;
  static std::string id;           // sent as "h"
  static std::string environment;  // sent as "env"

  // Copies the name and the fields, reads the system clock and takes url and
  // host for `report_id` from the installed parameters (empty when none are
  // installed).
  bench_ping_payload(std::string event_name, nlohmann::json fields, int report_id);

  std::string body() override;
  std::string url() const override { return url_; }
  const char* kind() const override { return "bench"; }
  // Sends the body to the host taken at construction. A body that cannot be
  // built (fields neither null nor an object, text that is not UTF-8) or
  // missing parameters drop the report with an ERROR line instead.
  void send_request(std::shared_ptr<deruvir::report_submitter> submitter) override;
  void set_id(const std::string& id) override;
  void set_environment(const std::string& environment) override;

  bool built() const { return built_; }
  int64_t creation_time() const { return creation_time_; }

 private:
  // Builds the body; on failure keeps the previous text, clears `built_` and
  // returns the reason.
  bool build_body(std::string* error = nullptr);

  std::string event_name_;
  nlohmann::json fields_;
  int64_t creation_time_;
  std::string body_;
  std::string url_;
  std::string host_;
  bool built_ = false;
};
