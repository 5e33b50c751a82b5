#pragma once
// A page in headless Chromium, read through Chromium's DevTools endpoint: the
// browser is started with "--remote-debugging-port=0" and a profile folder,
// where it writes the port it chose ("DevToolsActivePort"); each call here
// connects to the page target whose URL holds a given text and evaluates a
// JavaScript expression in it, the way a person would look at the page.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "media/support/HeadlessChromium.h"
#include "support/Subprocess.h"
#include "update_fixtures.h"

namespace varno::test {

// Headless Chromium on `url` with its DevTools endpoint, profile `profile`.
inline std::vector<std::string> devtools_chromium_command(const std::string& profile,
                                                          const std::string& url) {
  auto command = HeadlessChromiumCommand(profile, url);
  command.insert(command.end() - 1, {"--window-size=1280,1000", "--remote-debugging-port=0"});
  return command;
}

// The value of `expression` (made a text with String(...)) in the page of
// the browser with profile `profile` whose URL holds `url_part`; nothing
// when the browser, the page or the evaluation is not there (yet).
inline std::optional<std::string> devtools_evaluate(const std::string& profile,
                                                    const std::string& url_part,
                                                    const std::string& expression) {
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
        {"params", {{"expression", "String(" + expression + ")"}, {"returnByValue", true}}}};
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

}  // namespace varno::test
