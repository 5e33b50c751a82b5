#pragma once
// One analytics report: its body, the host and path it goes to, and how it is
// handed to a report submitter. Two kinds exist: `bench_ping_payload` (a JSON
// object for the benchmark endpoint) and `ga_payload` (a Measurement Protocol
// event hit).
#include <memory>
#include <string>

namespace deruvir {
class report_submitter;
}

class http_report_payload {
 public:
  virtual ~http_report_payload() = default;

  // The request body (a bench payload builds it first when needed).
  virtual std::string body() = 0;
  // The full request URL; the submitter does not use it.
  virtual std::string url() const = 0;
  // "bench" or "GA".
  virtual const char* kind() const = 0;
  // True for the form-encoded Google Analytics hit.
  virtual bool form_encoded() const { return false; }
  // Gathers body, host and path and calls `submitter->send` before returning,
  // unless the payload cannot be sent (then it logs why and leaves the
  // submitter unstarted). The submitter pointer is released on return.
  virtual void send_request(std::shared_ptr<deruvir::report_submitter> submitter) = 0;
  virtual void set_id(const std::string& id) = 0;
  virtual void set_environment(const std::string& environment) = 0;
};
