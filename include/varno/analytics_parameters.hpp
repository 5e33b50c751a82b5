#pragma once
// The application's analytics parameters: this client's version and name and
// the collectors of the global defaults. The shell installs one of each
// (install_analytics_parameters) before it sends its first event.
#include <string>

#include "analytics/bench_ping_payload.hpp"
#include "analytics/ga_payload.hpp"

// The client version 2.3.0.49 packed as 2·2^25 + 3·2^21 + 49.
inline constexpr int client_version_number = 73400369;
inline constexpr int client_revision = 49;
inline constexpr const char* client_version = "2.3.0.49";
// Every benchmark ping of the application goes to this report id.
inline constexpr int bench_report_id = 5900;

class p2p_bench_ping_parameters : public bench_ping_payload::bench_ping_parameters {
 public:
  // "i-<id>.b-49." followed by the benchmark domain.
  std::string host(int report_id) const override;
  // "http://" host "/e?i=" id.
  std::string url(int report_id) const override;
  int version_number() const override { return client_version_number; }
  int revision() const override { return client_revision; }
  std::string version() const override { return client_version; }
  std::string client() const override { return "r2erude_win"; }
  std::string path() const override;
  int ping_version() const override { return 1; }
};

class p2p_ga_parameters : public ga_payload::ga_ping_parameters {
 public:
  std::string url() const override;
  std::string host() const override;
  std::string tracking_id() const override;
  std::string app_name() const override { return "Varno"; }
  std::string app_version() const override { return client_version; }
  std::string path() const override;
};

// Makes one object of each and installs them as the payloads' parameters.
// Call once, before any event is sent and while no other thread sends.
void install_analytics_parameters();
