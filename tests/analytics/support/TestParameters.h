#pragma once
// Parameter objects for tests: the client's real constants, with collector
// hosts chosen by the test (127.0.0.1 by default), and a scope that installs
// them as the class-wide parameters and restores what was there.
#include <memory>
#include <string>

#include "analytics/bench_ping_payload.hpp"
#include "analytics/ga_payload.hpp"

namespace varno::test {

class TestBenchParameters : public bench_ping_payload::bench_ping_parameters {
 public:
  explicit TestBenchParameters(std::string host = "127.0.0.1") : host_(std::move(host)) {}
  std::string host(int) const override { return host_; }
  std::string url(int id) const override {
    return "http://" + host_ + "/e?i=" + std::to_string(id);
  }
  int version_number() const override { return 73400369; }
  int revision() const override { return 49; }
  std::string version() const override { return "2.3.0.49"; }
  std::string client() const override { return "r2erude_win"; }
  std::string path() const override { return "/e?i=5900"; }
  int ping_version() const override { return 1; }

 private:
  std::string host_;
};

class TestGaParameters : public ga_payload::ga_ping_parameters {
 public:
  explicit TestGaParameters(std::string host = "127.0.0.1") : host_(std::move(host)) {}
  std::string url() const override { return "http://" + host_ + "/collect"; }
  std::string host() const override { return host_; }
  std::string tracking_id() const override { return "UA-318264-07"; }
  std::string app_name() const override { return "Varno"; }
  std::string app_version() const override { return "2.3.0.49"; }
  std::string path() const override { return "/collect"; }

 private:
  std::string host_;
};

class ScopedPayloadParameters {
 public:
  ScopedPayloadParameters(std::shared_ptr<bench_ping_payload::bench_ping_parameters> bench,
                          std::shared_ptr<ga_payload::ga_ping_parameters> ga)
      : bench_(bench_ping_payload::parameters),
        ga_(ga_payload::parameters),
        id_(bench_ping_payload::id),
        environment_(bench_ping_payload::environment) {
    bench_ping_payload::parameters = std::move(bench);
    ga_payload::parameters = std::move(ga);
    bench_ping_payload::id.clear();
    bench_ping_payload::environment.clear();
  }
  ScopedPayloadParameters()
      : ScopedPayloadParameters(std::make_shared<TestBenchParameters>(),
                                std::make_shared<TestGaParameters>()) {}
  ~ScopedPayloadParameters() {
    bench_ping_payload::parameters = bench_;
    ga_payload::parameters = ga_;
    bench_ping_payload::id = id_;
    bench_ping_payload::environment = environment_;
  }

 private:
  std::shared_ptr<bench_ping_payload::bench_ping_parameters> bench_;
  std::shared_ptr<ga_payload::ga_ping_parameters> ga_;
  std::string id_;
  std::string environment_;
};

}  // namespace varno::test
