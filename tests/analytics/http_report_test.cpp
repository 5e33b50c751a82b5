#include "analytics/http_report.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "analytics/bench_ping_payload.hpp"
#include "analytics/ga_payload.hpp"
#include "analytics/support/CaptureCollector.h"
#include "analytics/support/PrivateHosts.h"
#include "analytics/support/TestParameters.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"

namespace {

using varno::test::CaptureCollector;
using Reply = varno::test::CaptureCollector::Reply;

// A report on an io context run by one thread, as the session runs it. The
// report is released only after that thread has stopped.
class ReportRig {
 public:
  explicit ReportRig(http_report_options options)
      : guard_(boost::asio::make_work_guard(io_)),
        report_(http_report::create(io_, resolver_, options)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ReportRig() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
    report_.reset();
  }
  http_report& report() { return *report_; }
  bool idle() const { return report_->in_flight() == 0; }

 private:
  boost::asio::io_context io_;
  deruvir::resolver_live resolver_{io_};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<http_report> report_;
  std::thread thread_;
};

http_report_options ReportOptionsFor(uint16_t port,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  http_report_options options;
  options.port = port;
  options.timeout = timeout;
  return options;
}

TEST(HttpReport, DefaultsArePortEightyThirtySecondsAndEightKilobytes) {
  const http_report_options options;
  EXPECT_EQ(options.port, 80);
  EXPECT_EQ(options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(options.max_status_line, 8192u);
}

TEST(HttpReport, StartupEventReachesTheCollectorByteForByte) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(Reply::kOk);
  ReportRig rig(ReportOptionsFor(collector.port()));

  bench_ping_payload payload("r2erude_client", {{"action", "p2p_session_startup"}}, 5900);
  payload.set_id("00112233445566778899aabbccddeeff");
  payload.set_environment("dev");
  rig.report().send(payload);

  ASSERT_TRUE(collector.waitForRequests(1));
  const std::string body =
      "{\"action\":\"p2p_session_startup\",\"cl\":\"r2erude_win\",\"cts\":" +
      std::to_string(payload.creation_time()) +
      ",\"env\":\"dev\",\"eventName\":\"r2erude_client\","
      "\"h\":\"00112233445566778899aabbccddeeff\",\"ping_version\":1,\"rev\":49,"
      "\"v\":\"2.3.0.49\"}";
  EXPECT_EQ(
      collector.requests()[0],
      "POST /e?i=5900 HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nUser-Agent: C/1.0\r\n"
      "Connection: close\r\nContent-Type: application/json; charset=utf-8 \r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_TRUE(log->contains("analytics event submission ok", basis::log::kDebug));
  EXPECT_TRUE(log->contains("bench send_request, payload: " + body + " ", basis::log::kDebug));
  // The connection is closed once the status line is read.
  EXPECT_TRUE(varno::test::WaitFor([&] { return collector.clientCloses() == 1; }));
}

TEST(HttpReport, GaEventReachesTheCollectorByteForByte) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(Reply::kOk);
  ReportRig rig(ReportOptionsFor(collector.port()));

  ga_payload hit("", 100, 1, "stream", "start", "", 0);
  hit.set_id("00112233445566778899aabbccddeeff");
  hit.set_environment("dev");
  rig.report().send(hit);

  ASSERT_TRUE(collector.waitForRequests(1));
  const std::string body =
      "an=Varno&av=2.3.0.49&cid=00112233445566778899aabbccddeeff&ea=start&ec=stream&env=dev&ev=1&"
      "ni=0&sf=100&"
      "t=event&tid=UA-318264-07&v=1";
  EXPECT_EQ(
      collector.requests()[0],
      "POST /collect HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nUser-Agent: C/1.0\r\n"
      "Connection: close\r\nContent-Type: application/json; charset=utf-8 \r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_TRUE(log->contains("GA send_request, payload: " + body + " ", basis::log::kDebug));
  EXPECT_TRUE(log->contains("analytics event submission ok", basis::log::kDebug));
}

// Every scripted answer ends the submission with its one log line; none
// outlives the time-out (1 s here; a hang would exceed the 10 s wait).
TEST(HttpReport, ScriptedRepliesEachGiveTheirLogLine) {
  varno::test::ScopedPayloadParameters parameters;
  const std::string prefix = "analytics event response: host 127.0.0.1 path /collect ";
  struct Case {
    Reply reply;
    int level;
    std::string line;
  };
  const Case cases[] = {
      {Reply::kOk, basis::log::kDebug, "analytics event submission ok"},
      {Reply::kNoContent, basis::log::kError, prefix + "status 204"},
      {Reply::kNotHttp, basis::log::kError, prefix + "message invalid"},
      {Reply::kEndlessBytes, basis::log::kError,
       prefix + "message " + boost::system::error_code(boost::asio::error::not_found).message()},
      {Reply::kCloseEarly, basis::log::kError,
       prefix + "message " + boost::system::error_code(boost::asio::error::eof).message()},
      {Reply::kSilence, basis::log::kError,
       prefix + "message " + boost::system::error_code(boost::asio::error::timed_out).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    varno::test::ScopedRecordingLogger log;
    CaptureCollector collector(c.reply);
    ReportRig rig(ReportOptionsFor(collector.port(), std::chrono::seconds(1)));
    ga_payload hit("id", 100, 1, "c", "a", "l", "v");
    rig.report().send(hit);
    ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }, std::chrono::seconds(10)));
    // Exactly one outcome line, at its level.
    size_t outcomes = 0;
    for (const auto& r : log->records())
      if (r.text.rfind("analytics event", 0) == 0) {
        ++outcomes;
        EXPECT_EQ(r.text, c.line);
        EXPECT_EQ(r.level, c.level);
        EXPECT_STREQ(r.file, "analytics/liveanalytics");
      }
    EXPECT_EQ(outcomes, 1u);
    EXPECT_EQ(collector.connections(), 1);
    // The client's socket is closed in every case, the silent one included.
    if (c.reply != Reply::kCloseEarly) {
      EXPECT_TRUE(varno::test::WaitFor([&] { return collector.clientCloses() == 1; }));
    }
  }
}

TEST(HttpReport, RefusedConnectionIsLoggedAndDropped) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  ReportRig rig(ReportOptionsFor(varno::test::FreeLoopbackPort()));
  bench_ping_payload payload("ev", {{"action", "a"}}, 5900);
  rig.report().send(payload);
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_TRUE(
      log->contains("analytics event connection: host 127.0.0.1 path /e?i=5900 message " +
                        boost::system::error_code(boost::asio::error::connection_refused).message(),
                    basis::log::kError));
}

TEST(HttpReport, BackToBackReportsUseTwoConnectionsAndEachRemovesItself) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(Reply::kOk);
  ReportRig rig(ReportOptionsFor(collector.port()));
  bench_ping_payload first("ev", {{"action", "first"}}, 5900);
  ga_payload second("id", 100, 1, "c", "second", "l", "v");
  rig.report().send(first);
  rig.report().send(second);
  ASSERT_TRUE(collector.waitForRequests(2));
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_EQ(collector.connections(), 2);
  EXPECT_EQ(log->count("analytics event submission ok"), 2u);
  const auto requests = collector.requests();
  const bool firstIsBench = requests[0].rfind("POST /e?i=5900 ", 0) == 0;
  EXPECT_NE(requests[firstIsBench ? 0 : 1].find("\"action\":\"first\""), std::string::npos);
  EXPECT_NE(requests[firstIsBench ? 1 : 0].find("&ea=second&"), std::string::npos);
}

// Senders on several threads share one report while its io thread removes
// finished submitters.
TEST(HttpReport, ConcurrentSendersShareOneReport) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(Reply::kOk);
  ReportRig rig(ReportOptionsFor(collector.port()));
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&rig, t] {
      for (int i = 0; i < kEach; ++i) {
        ga_payload hit("id", 100, 1, "c", "t" + std::to_string(t), std::to_string(i), "v");
        rig.report().send(hit);
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(collector.waitForRequests(kThreads * kEach));
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_EQ(log->count("analytics event submission ok"), static_cast<size_t>(kThreads * kEach));
}

TEST(HttpReport, UnbuildableBenchBodyIsDroppedNotSentEmpty) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(Reply::kOk);
  ReportRig rig(ReportOptionsFor(collector.port()));
  bench_ping_payload payload("ev", nlohmann::json::array({1}), 5900);
  rig.report().send(payload);
  EXPECT_TRUE(rig.idle());
  EXPECT_TRUE(log->contains("bench send_request, report dropped:", basis::log::kError));
  // A good report afterwards is the collector's first and only connection.
  bench_ping_payload good("ev", {{"action", "a"}}, 5900);
  rig.report().send(good);
  ASSERT_TRUE(collector.waitForRequests(1));
  ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
  EXPECT_EQ(collector.connections(), 1);
  EXPECT_NE(collector.requests()[0].find("Content-Length: "), std::string::npos);
}

TEST(HttpReport, PayloadWithoutParametersIsDropped) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters(nullptr, nullptr);
  ReportRig rig(ReportOptionsFor(varno::test::FreeLoopbackPort()));
  bench_ping_payload bench("ev", {{"action", "a"}}, 5900);
  ga_payload hit("id", 100, 1, "c", "a", "l", "v");
  rig.report().send(bench);
  rig.report().send(hit);
  EXPECT_TRUE(rig.idle());
  EXPECT_EQ(log->count("report dropped"), 2u);
}

TEST(HttpReport, ReleasingTheReportAbandonsSubmissionsSilently) {
  varno::test::ScopedRecordingLogger log;
  varno::test::ScopedPayloadParameters parameters;
  CaptureCollector collector(Reply::kSilence);
  ReportRig rig(ReportOptionsFor(collector.port()));
  ga_payload hit("id", 100, 1, "c", "a", "l", "v");
  rig.report().send(hit);
  ASSERT_TRUE(collector.waitForRequests(1));
  EXPECT_EQ(rig.report().in_flight(), 1u);
  rig.stop();
  EXPECT_TRUE(varno::test::WaitFor([&] { return collector.clientCloses() == 1; }));
  EXPECT_EQ(log->count("analytics event"), 0u);
}

TEST(HttpReport, SecondAddressIsTriedWhenTheFirstRefuses) {
  varno::test::WithHostsFile("::1 collector.test\n127.0.0.1 collector.test\n", [] {
    {
      // The name's first address (IPv6 loopback) has no listener.
      boost::asio::io_context io;
      boost::asio::ip::tcp::resolver resolver(io);
      const auto results = resolver.resolve("collector.test", "80");
      ASSERT_EQ(results.size(), 2u);
      ASSERT_EQ(results.begin()->endpoint().address().to_string(), "::1");
    }
    varno::test::ScopedRecordingLogger log;
    varno::test::ScopedPayloadParameters parameters(
        std::make_shared<varno::test::TestBenchParameters>(),
        std::make_shared<varno::test::TestGaParameters>("collector.test"));
    CaptureCollector collector(Reply::kOk, "127.0.0.1");
    ReportRig rig(ReportOptionsFor(collector.port()));
    ga_payload hit("id", 100, 1, "c", "a", "l", "v");
    rig.report().send(hit);
    ASSERT_TRUE(collector.waitForRequests(1));
    ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
    EXPECT_NE(collector.requests()[0].find("\r\nHost: collector.test\r\n"), std::string::npos);
    EXPECT_TRUE(log->contains("analytics event submission ok"));
    EXPECT_EQ(log->count("analytics event connection"), 0u);
  });
}

TEST(HttpReport, UnresolvableHostIsLoggedAsResolution) {
  varno::test::WithHostsFile("127.0.0.1 localhost\n", [] {
    varno::test::ScopedRecordingLogger log;
    varno::test::ScopedPayloadParameters parameters(
        std::make_shared<varno::test::TestBenchParameters>(),
        std::make_shared<varno::test::TestGaParameters>("collector.invalid"));
    ReportRig rig(ReportOptionsFor(80));
    ga_payload hit("id", 100, 1, "c", "a", "l", "v");
    rig.report().send(hit);
    ASSERT_TRUE(varno::test::WaitFor([&] { return rig.idle(); }));
    EXPECT_TRUE(
        log->contains("analytics event resolution: host collector.invalid path /collect message ",
                      basis::log::kError));
  });
}

}  // namespace
