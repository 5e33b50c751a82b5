#include "varno/analytics_parameters.hpp"

#include <memory>

#include "varno/global_defaults.hpp"

std::string p2p_bench_ping_parameters::host(int report_id) const {
  return "i-" + std::to_string(report_id) + ".b-49." + bench_domain;
}

std::string p2p_bench_ping_parameters::url(int report_id) const {
  return "http://" + host(report_id) + "/e?i=" + std::to_string(report_id);
}

std::string p2p_bench_ping_parameters::path() const { return bench_ping_path; }

std::string p2p_ga_parameters::url() const { return ga_collect_url; }
std::string p2p_ga_parameters::host() const { return ga_host; }
std::string p2p_ga_parameters::tracking_id() const { return ga_tracking_id; }
std::string p2p_ga_parameters::path() const { return ga_collect_path; }

void install_analytics_parameters() {
  bench_ping_payload::parameters = std::make_shared<p2p_bench_ping_parameters>();
  ga_payload::parameters = std::make_shared<p2p_ga_parameters>();
}
