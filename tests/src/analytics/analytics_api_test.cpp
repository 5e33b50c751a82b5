#include "varno/analytics_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "analytics/support/CaptureCollector.h"
#include "analytics/support/PrivateHosts.h"
#include "analytics/support/TestParameters.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"
#include "varno/analytics_parameters.hpp"

namespace {

using varno::test::CaptureCollector;

// A facade on an io context run by one thread, as the session runs it; the
// facade is destroyed after that thread has stopped.
class FacadeRig {
 public:
  explicit FacadeRig(uint16_t port) : guard_(boost::asio::make_work_guard(io_)) {
    http_report_options options;
    options.port = port;
    options.timeout = std::chrono::seconds(10);
    api_ = std::make_unique<analytics_api>(io_, options);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FacadeRig() {
    guard_.reset();
    io_.stop();
    thread_.join();
    api_.reset();
  }
  analytics_api& api() { return *api_; }
  bool idle() const { return api_->reports_in_flight() == 0; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::unique_ptr<analytics_api> api_;
  std::thread thread_;
};

std::string FacadeBodyOf(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// Waits for the collector's request number `count` (1-based) and returns its body.
std::string FacadeNextBody(CaptureCollector& collector, size_t count) {
  if (!collector.waitForRequests(count)) return "<no request>";
  return FacadeBodyOf(collector.requests()[count - 1]);
}

void FacadeEnable(analytics_api& api, const std::string& environment, const std::string& id) {
  api.set_enabled(true);
  api.set_environment_type(environment);
  api.set_id(id);
}

TEST(AnalyticsApi, DisabledFacadeConnectsNowhere) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(CaptureCollector::Reply::kOk);
  FacadeRig rig(collector.port());
  analytics_api& api = rig.api();
  EXPECT_FALSE(api.enabled());
  api.set_id("00112233445566778899aabbccddeeff");
  api.set_environment_type("dev");
  EXPECT_EQ(api.id(), "");
  EXPECT_EQ(api.environment_type(), "");
  api.send_event("r2erude_client", "p2p_session_startup", "", "");
  api.send("r2erude_client", {{"action", "x"}});
  api.send_reset_viewer_session_periodic("r2erude_client");
  api.cfu_report();
  api.send_ga_event(1, "c", "a", "l", "v");
  api.send_ga_flag_event(1, "c", "a", "l", 1);
  EXPECT_TRUE(rig.idle());
  // A marker sent once enabled is the collector's first and only connection.
  api.set_enabled(true);
  api.send_event("marker", "marker", "", "");
  const auto body = nlohmann::json::parse(FacadeNextBody(collector, 1));
  EXPECT_EQ(body["eventName"], "marker");
  EXPECT_EQ(body["h"], "");
  EXPECT_EQ(body["env"], "");
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_EQ(collector.connections(), 1);
  EXPECT_EQ(log->count("send_request"), 1u);
}

// The deployment's own parameters and defaults, with the collector names
// resolving to loopback inside a private network.
TEST(AnalyticsApi, StartupCheckInAndGaEventReachTheDeploymentHostsByteForByte) {
  varno::test::WithHostsFile(
      "127.0.0.1 i-5900.b-49.bench.varno.invalid\n127.0.0.1 analytics.varno.invalid\n", [] {
        varno::test::ScopedPayloadParameters restore(nullptr, nullptr);
        install_analytics_parameters();
        CaptureCollector collector(CaptureCollector::Reply::kOk);
        FacadeRig rig(collector.port());
        FacadeEnable(rig.api(), "dev", "00112233445566778899aabbccddeeff");
        const std::string head =
            "POST /e?i=5900 HTTP/1.0\r\nHost: i-5900.b-49.bench.varno.invalid\r\nAccept: */*\r\n"
            "User-Agent: C/1.0\r\nConnection: close\r\nContent-Type: application/json; "
            "charset=utf-8 \r\n"
            "Content-Length: ";
        auto expectBench = [&](size_t n, const std::string& action, const std::string& event) {
          ASSERT_TRUE(collector.waitForRequests(n));
          const std::string request = collector.requests()[n - 1];
          const auto cts = nlohmann::json::parse(FacadeBodyOf(request))["cts"].get<int64_t>();
          const std::string body =
              "{\"action\":\"" + action +
              "\",\"cl\":\"r2erude_win\",\"cts\":" + std::to_string(cts) +
              ",\"env\":\"dev\",\"eventName\":\"" + event +
              "\",\"h\":\"00112233445566778899aabbccddeeff\",\"ping_version\":1,\"rev\":49,"
              "\"v\":\"2.3.0.49\"}";
          EXPECT_EQ(request, head + std::to_string(body.size()) + "\r\n\r\n" + body);
        };
        rig.api().send_event("r2erude_client", "p2p_session_startup", "", "");
        expectBench(1, "p2p_session_startup", "r2erude_client");
        rig.api().cfu_report();
        expectBench(2, "cfu.r2erude.73400369", "varno_cfu");
        rig.api().send_ga_event(1, "stream", "start", "", "abc");
        ASSERT_TRUE(collector.waitForRequests(3));
        const std::string gaBody =
            "an=Varno&av=2.3.0.49&cid=00112233445566778899aabbccddeeff&ea=start&ec=stream&env=dev&"
            "ev=abc&ni=0&"
            "sf=100&t=event&tid=UA-318264-07&v=1";
        EXPECT_EQ(collector.requests()[2],
                  "POST /collect HTTP/1.0\r\nHost: analytics.varno.invalid\r\nAccept: */*\r\n"
                  "User-Agent: C/1.0\r\nConnection: close\r\nContent-Type: application/json; "
                  "charset=utf-8 \r\n"
                  "Content-Length: " +
                      std::to_string(gaBody.size()) + "\r\n\r\n" + gaBody);
        EXPECT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
      });
}

TEST(AnalyticsApi, LabelKeyAddsOneTextFieldOnlyWhenNotEmpty) {
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(CaptureCollector::Reply::kOk);
  FacadeRig rig(collector.port());
  FacadeEnable(rig.api(), "dev", "id");
  struct Case {
    const char* key;
    const char* value;
    size_t keys;  // the eight fixed ones, "action", and the label when kept
  };
  const Case cases[] = {
      {"", "ignored", 9}, {"", "", 9}, {"channel", "abc", 10}, {"channel", "", 10}};
  size_t n = 0;
  for (const auto& c : cases) {
    rig.api().send_event("ev", "act", c.key, c.value);
    const auto body = nlohmann::json::parse(FacadeNextBody(collector, ++n));
    EXPECT_EQ(body.size(), c.keys) << c.key << "=" << c.value;
    EXPECT_EQ(body["action"], "act");
    if (*c.key) {
      EXPECT_EQ(body[c.key], c.value);
    }
  }
  rig.api().send("ev", {{"x", 1}, {"eventName", "mine"}});
  const auto body = nlohmann::json::parse(FacadeNextBody(collector, ++n));
  EXPECT_EQ(body["x"], 1);
  EXPECT_EQ(body["eventName"], "mine");
}

TEST(AnalyticsApi, ResetReportRoundsMaxDurationHalfAwayFromZero) {
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(CaptureCollector::Reply::kOk);
  FacadeRig rig(collector.port());
  FacadeEnable(rig.api(), "dev", "id");
  struct Case {
    double duration;
    int64_t sent;
  };
  const Case cases[] = {
      {2.5, 3},         {-2.5, -3}, {2.4, 2}, {-2.4, -2},
      {0.5, 1},         {-0.5, -1}, {0.0, 0}, {1e300, std::numeric_limits<int64_t>::max()},
      {std::nan(""), 0}};
  size_t n = 0;
  for (const auto& c : cases) {
    rig.api().set_max_duration(c.duration);
    rig.api().increment_reset_count();
    rig.api().send_reset_viewer_session_periodic("r2erude_client");
    const auto body = nlohmann::json::parse(FacadeNextBody(collector, ++n));
    ASSERT_TRUE(body["max_duration"].is_number_integer()) << c.duration;
    EXPECT_EQ(body["max_duration"].get<int64_t>(), c.sent) << c.duration;
    EXPECT_EQ(body["reset_count"], static_cast<int>(n));
    EXPECT_EQ(body["action"], "webui_reset_viewer_session_periodic");
    EXPECT_EQ(body["eventName"], "r2erude_client");
  }
  rig.api().reset_counters();
  EXPECT_EQ(rig.api().reset_count(), 0);
  EXPECT_EQ(rig.api().max_duration(), 0.0);
  rig.api().send_reset_viewer_session_periodic("r2erude_client");
  const auto body = nlohmann::json::parse(FacadeNextBody(collector, ++n));
  EXPECT_EQ(body["reset_count"], 0);
  EXPECT_EQ(body["max_duration"], 0);
}

TEST(AnalyticsApi, CheckInIsTheSameWhateverTheSettings) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(CaptureCollector::Reply::kOk);
  FacadeRig rig(collector.port());
  FacadeEnable(rig.api(), "staging", "user-1");
  rig.api().cfu_report();
  auto body = nlohmann::json::parse(FacadeNextBody(collector, 1));
  EXPECT_EQ(body["action"], "cfu.r2erude.73400369");
  EXPECT_EQ(body["eventName"], "varno_cfu");
  EXPECT_EQ(body["h"], "user-1");
  EXPECT_EQ(body["env"], "staging");
  bool logged = false;
  for (const auto& r : log->records())
    if (r.text == "cfu_report(), uid: user-1 ") {
      logged = true;
      EXPECT_EQ(r.level, basis::log::kDebug);
      EXPECT_STREQ(r.file, "src/analytics_api");
    }
  EXPECT_TRUE(logged);
}

TEST(AnalyticsApi, GaHitsCarryIdEnvironmentAndInvertedFlag) {
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(CaptureCollector::Reply::kOk);
  FacadeRig rig(collector.port());
  FacadeEnable(rig.api(), "dev", "uid");
  rig.api().send_ga_event(0, "c", "a", "", "v");
  EXPECT_EQ(FacadeNextBody(collector, 1),
            "an=Varno&av=2.3.0.49&cid=uid&ea=a&ec=c&env=dev&ev=v&ni=1&sf=100&t=event&tid=UA-318264-"
            "07&v=1");
  struct Case {
    int flag;
    const char* ev;
  };
  size_t n = 1;
  for (const Case& c : {Case{0, "1"}, Case{1, "0"}, Case{2, "0"}}) {
    rig.api().send_ga_flag_event(1, "c", "a", "l", c.flag);
    EXPECT_EQ(FacadeNextBody(collector, ++n),
              std::string("an=Varno&av=2.3.0.49&cid=uid&ea=a&ec=c&el=l&env=dev&ev=") + c.ev +
                  "&ni=0&sf=100&t=event&tid=UA-318264-07&v=1");
  }
}

TEST(AnalyticsApi, EmptyIdOrEnvironmentIsRefusedAndTheOldValueKept) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  FacadeRig rig(varno::test::FreeLoopbackPort());
  FacadeEnable(rig.api(), "dev", "first");
  rig.api().set_id("");
  rig.api().set_environment_type("");
  EXPECT_EQ(rig.api().id(), "first");
  EXPECT_EQ(rig.api().environment_type(), "dev");
  EXPECT_TRUE(log->contains("Error: id is empty.", basis::log::kError));
  EXPECT_TRUE(log->contains("Error: environment type is empty.", basis::log::kError));
  rig.api().set_id("second");
  EXPECT_EQ(rig.api().id(), "second");
}

// GA parameters whose path fails once the way a released sender would.
class FacadeThrowingGaParameters : public varno::test::TestGaParameters {
 public:
  std::string path() const override {
    if (calls_.fetch_add(1) == 0) throw std::bad_weak_ptr();
    return TestGaParameters::path();
  }

 private:
  mutable std::atomic<int> calls_{0};
};

TEST(AnalyticsApi, BadWeakPtrFromTheSenderIsPrintedAndReleasesTheLock) {
  varno::test::ScopedPayloadParameters parameters(
      std::make_shared<varno::test::TestBenchParameters>(),
      std::make_shared<FacadeThrowingGaParameters>());
  CaptureCollector collector(CaptureCollector::Reply::kOk);
  FacadeRig rig(collector.port());
  FacadeEnable(rig.api(), "dev", "uid");
  testing::internal::CaptureStdout();
  rig.api().send_ga_event(1, "c", "first", "l", "v");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "Failed to send report: " + std::string(std::bad_weak_ptr().what()) + "\n");
  EXPECT_TRUE(rig.idle());
  rig.api().send_ga_event(1, "c", "second", "l", "v");
  EXPECT_NE(FacadeNextBody(collector, 1).find("&ea=second&"), std::string::npos);
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_EQ(collector.connections(), 1);
}

TEST(AnalyticsApi, ConcurrentEventsFromSeveralThreadsAllArrive) {
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(CaptureCollector::Reply::kOk);
  FacadeRig rig(collector.port());
  FacadeEnable(rig.api(), "dev", "uid");
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&rig, t] {
      for (int i = 0; i < kEach; ++i) {
        rig.api().increment_reset_count();
        rig.api().set_max_duration(i);
        if (i % 2)
          rig.api().send_event("ev", "thread" + std::to_string(t), "i", std::to_string(i));
        else
          rig.api().send_ga_event(1, "c", "thread" + std::to_string(t), std::to_string(i), "v");
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(collector.waitForRequests(kThreads * kEach));
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_EQ(collector.connections(), kThreads * kEach);
  EXPECT_EQ(rig.api().reset_count(), kThreads * kEach);
}

}  // namespace
