#pragma once
// A page in headless Chromium, read through Chromium's DevTools endpoint: the
// browser is started with "--remote-debugging-port=0" and a profile folder,
// where it writes the port it chose ("DevToolsActivePort"); each call here
// connects to the page target whose URL holds a given text and evaluates a
// JavaScript expression in it, the way a person would look at the page.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "media/support/HeadlessChromium.h"
#include "support/Subprocess.h"
#include "support/Wait.h"
#include "update_fixtures.h"

namespace varno::test {

// Headless Chromium on `url` with its DevTools endpoint, profile `profile`.
inline std::vector<std::string> devtools_chromium_command(const std::string& profile,
                                                          const std::string& url) {
  auto command = HeadlessChromiumCommand(profile, url);
  command.insert(command.end() - 1, {"--window-size=1280,1000", "--remote-debugging-port=0"});
  return command;
}

// The same browser with Chromium's own autoplay policy, as a person's
// browser has it: playback with sound waits for the person's first click.
inline std::vector<std::string> devtools_default_policy_chromium_command(const std::string& profile,
                                                                         const std::string& url) {
  auto command = devtools_chromium_command(profile, url);
  command.erase(std::remove_if(command.begin(), command.end(),
                               [](const std::string& argument) {
                                 return argument.rfind("--autoplay-policy=", 0) == 0;
                               }),
                command.end());
  return command;
}

// The value of `expression` (made a text with String(...); a promise is
// waited for and its value taken) in the page of the browser with profile
// `profile` whose URL holds `url_part`; nothing when the browser, the page
// or the evaluation is not there (yet). With `user_gesture` the expression
// runs as if the person had clicked: it counts as their activation of the
// page.
inline std::optional<std::string> devtools_evaluate(const std::string& profile,
                                                    const std::string& url_part,
                                                    const std::string& expression,
                                                    bool user_gesture = false) {
  namespace beast = boost::beast;
  std::string port;
  std::istringstream(update::ReadFile(profile + "/DevToolsActivePort")) >> port;
  if (port.empty()) return std::nullopt;
  const auto targets = nlohmann::json::parse(
      RunCommand("curl -s --max-time 10 http://127.0.0.1:" + port + "/json/list").output, nullptr,
      false);
  std::string address;
  if (targets.is_array())
    for (const auto& target : targets)
      if (target.value("type", "") == "page" &&
          target.value("url", "").find(url_part) != std::string::npos)
        address = target.value("webSocketDebuggerUrl", "");
  const std::string prefix = "ws://127.0.0.1:" + port;
  if (address.rfind(prefix, 0) != 0) return std::nullopt;
  try {
    boost::asio::io_context io;
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    // A browser that stops answering ends the reads instead of hanging them.
    timeval limit{20, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws.handshake("127.0.0.1:" + port, address.substr(prefix.size()));
    const nlohmann::json request = {
        {"id", 1},
        {"method", "Runtime.evaluate"},
        {"params",
         {{"expression", "Promise.resolve((" + expression + ")).then(String)"},
          {"returnByValue", true},
          {"awaitPromise", true},
          {"userGesture", user_gesture}}}};
    ws.write(boost::asio::buffer(request.dump()));
    for (int i = 0; i < 100; ++i) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const auto reply =
          nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!reply.is_object() || reply.value("id", 0) != 1) continue;
      beast::error_code ignored;
      ws.close(beast::websocket::close_code::normal, ignored);
      if (!reply.contains("result") || !reply["result"].contains("result") ||
          reply["result"].contains("exceptionDetails"))
        return std::nullopt;
      const auto& value = reply["result"]["result"];
      if (!value.contains("value") || !value["value"].is_string()) return std::nullopt;
      return value["value"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Installed in the program's page by `devtools_page::record`: the answers the
// page got, counted by API path without its query (the page polls one
// request after the other, so once the answer after the n-th has come, the
// n-th has been shown), every text its notice line showed, and its players'
// events ([player, event, ms since the page's start, media time, muted]).
inline const char* const kDevtoolsPageRecorder = R"((() => {
  if (window.recorded) return 'recording';
  const recorded = window.recorded = {answers: {}, notices: [], events: []};
  const original = window.fetch.bind(window);
  window.fetch = async (...args) => {
    const result = await original(...args);
    const path = String(args[0]).split('?')[0];
    recorded.answers[path] = (recorded.answers[path] || 0) + 1;
    return result;
  };
  recorded.count = (suffix) => Object.keys(recorded.answers).filter((path) => path.endsWith(suffix))
      .reduce((sum, path) => sum + recorded.answers[path], 0);
  const notice = document.getElementById('notice');
  new MutationObserver(() => { if (notice.textContent) recorded.notices.push(notice.textContent); })
      .observe(notice, {childList: true, characterData: true, subtree: true});
  for (const id of ['player', 'preview']) {
    const video = document.getElementById(id);
    for (const type of ['loadstart', 'playing', 'pause', 'ended', 'error'])
      video.addEventListener(type, () => recorded.events.push(
          [id, type, Math.round(performance.now()), video.currentTime, video.muted]));
  }
  return 'recording';
})())";

// The program's page "/gui/index.html" in the browser with profile
// `profile`, looked at and driven through DevTools.
class devtools_page {
 public:
  explicit devtools_page(std::string profile) : profile_(std::move(profile)) {}

  // The value of `expression` now; "(no answer)" when there is none.
  std::string eval(const std::string& expression, bool user_gesture = false) const {
    return devtools_evaluate(profile_, "/gui/index.html", expression, user_gesture)
        .value_or("(no answer)");
  }

  // Waits until `expression` reads `expected`; the last reading.
  std::string wait_for(const std::string& expression, const std::string& expected,
                       std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::string last = "(no answer)";
    WaitFor(
        [&] {
          const auto value = devtools_evaluate(profile_, "/gui/index.html", expression);
          if (value) last = *value;
          return value && *value == expected;
        },
        limit);
    return last;
  }

  // Waits for the page to be ready and installs the recorder.
  bool record() const {
    return wait_for("document.body.dataset.ready", "true", std::chrono::seconds(120)) == "true" &&
           wait_for(kDevtoolsPageRecorder, "recording") == "recording";
  }

  // Answers of API paths ending in `suffix` the page got since `record`.
  int answers(const std::string& suffix) const {
    return std::atoi(eval("window.recorded.count('" + suffix + "')").c_str());
  }

  // Waits until the page got `more` answers of `suffix` beyond those it has now.
  bool wait_for_answers(const std::string& suffix, int more,
                        std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const int target = answers(suffix) + more;
    return WaitFor([&] { return answers(suffix) >= target; }, limit);
  }

 private:
  std::string profile_;
};

}  // namespace varno::test
