#include "varno/analytics_parameters.hpp"

#include <gtest/gtest.h>

#include "analytics/support/TestParameters.h"

namespace {

TEST(AnalyticsParameters, BenchValuesOfThisClient) {
  const p2p_bench_ping_parameters p;
  EXPECT_EQ(p.host(5900), "i-5900.b-49.bench.varno.invalid");
  EXPECT_EQ(p.url(5900), "http://i-5900.b-49.bench.varno.invalid/e?i=5900");
  EXPECT_EQ(p.host(7), "i-7.b-49.bench.varno.invalid");
  EXPECT_EQ(p.version_number(), 73400369);
  EXPECT_EQ(p.version_number(), 2 * (1 << 25) + 3 * (1 << 21) + 49);
  EXPECT_EQ(p.revision(), 49);
  EXPECT_EQ(p.version(), "2.3.0.49");
  EXPECT_EQ(p.client(), "r2erude_win");
  EXPECT_EQ(p.path(), "/e?i=5900");
  EXPECT_EQ(p.ping_version(), 1);
}

TEST(AnalyticsParameters, GaValuesOfThisClient) {
  const p2p_ga_parameters p;
  EXPECT_EQ(p.url(), "http://analytics.varno.invalid/collect");
  EXPECT_EQ(p.host(), "analytics.varno.invalid");
  EXPECT_EQ(p.tracking_id(), "UA-318264-07");
  EXPECT_EQ(p.tracking_id().size(), 12u);
  EXPECT_EQ(p.app_name(), "Varno");
  EXPECT_EQ(p.app_version(), "2.3.0.49");
  EXPECT_EQ(p.path(), "/collect");
}

TEST(AnalyticsParameters, InstallSetsBothKinds) {
  varno::test::ScopedPayloadParameters restore(nullptr, nullptr);
  install_analytics_parameters();
  ASSERT_NE(dynamic_cast<p2p_bench_ping_parameters*>(bench_ping_payload::parameters.get()),
            nullptr);
  ASSERT_NE(dynamic_cast<p2p_ga_parameters*>(ga_payload::parameters.get()), nullptr);
}

}  // namespace
