#pragma once
// Chat as a page sees it, for the session tests that run whole sessions
// side by side: GET "messages" read with curl (every line kept), whether the
// viewer's chat client says it is connected, POST "messages" as a viewer,
// and what a viewer session got from the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session_node.h"
#include "support/Subprocess.h"
#include "support/Wait.h"
#include "varno/chat_text.hpp"
#include "varno/viewer_session.hpp"

namespace chat_page {

// Reads one end's chat through GET "messages" and keeps every line read.
struct reader {
  reader(const session_node& n, std::string s) : node(n), sender(std::move(s)) {}
  const session_node& node;
  std::string sender;
  std::vector<nlohmann::json> lines;
  std::vector<std::string> problems;  // replies that were not UTF-8 JSON

  void poll() {
    const auto reply =
        varno::test::RunCommand("curl -s '" + node.api("messages?sender=" + sender) + "'");
    if (!is_valid_utf8_text(reply.output)) {
      problems.push_back("not UTF-8: " + reply.output.substr(0, 200));
      return;
    }
    try {
      const auto answer = nlohmann::json::parse(reply.output);
      if (answer.at("data").is_array())
        for (const auto& line : answer.at("data")) lines.push_back(line);
    } catch (const std::exception& e) {
      problems.push_back(std::string("not JSON: ") + e.what());
    }
  }
  bool has(const std::string& text) const { return find(text) != nullptr; }
  // `limit`: generous where the process holds thousands of connections and
  // threads (each poll starts curl, and a fork of such a process is slow
  // under the sanitizers).
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return varno::test::WaitFor(
        [&] {
          poll();
          return has(text);
        },
        limit);
  }
  const nlohmann::json* find(const std::string& text) const {
    for (const auto& line : lines)
      if (line.value("message", "") == text) return &line;
    return nullptr;
  }
};

// What GET "messages?sender=viewer" says of the viewer's chat client
// ("connected"), taking no line from the queue: "true", "false", or what
// went wrong.
inline std::string viewer_connected(const session_node& node) {
  const auto reply =
      varno::test::RunCommand("curl -s '" + node.api("messages?sender=viewer&limit=0") + "'");
  try {
    return nlohmann::json::parse(reply.output).at("connected").get<std::string>();
  } catch (const std::exception& e) {
    return std::string("no answer: ") + e.what() + ": " + reply.output;
  }
}

// POST "messages?sender=viewer" as the viewer's page does, with its token
// and its app id; the HTTP status.
inline int post_viewer_line(const session_node& node, const std::string& text,
                            const std::string& username) {
  const nlohmann::json token =
      nlohmann::json::parse(varno::test::RunCommand("curl -s '" + node.api("token") + "'").output);
  const nlohmann::json body = {
      {"message", text}, {"username", username}, {"app_id", token.at("app_id").get<std::string>()}};
  const auto reply =
      varno::test::RunCommand("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: " +
                              token.at("token").get<std::string>() +
                              "' -H 'Content-Type: application/json' --data-binary '" +
                              body.dump() + "' '" + node.api("messages?sender=viewer") + "'");
  return std::atoi(reply.output.c_str());
}

// What `viewer` got from the stream since the last call, in order.
inline std::vector<live::proto::ChatMessage> take(const std::shared_ptr<viewer_session>& viewer) {
  std::deque<live::proto::ChatMessage> out;
  viewer->pop_chat_messages(out, 0);
  return {out.begin(), out.end()};
}

// The streamer of `node` writes `marker`; once it reaches `viewer` every
// line relayed before it has too (the stream keeps order). Returns what the
// viewer got up to it.
inline std::vector<live::proto::ChatMessage> until_marker(
    session_node& node, const std::string& app_id, const std::shared_ptr<viewer_session>& viewer,
    const std::string& marker) {
  live::proto::ChatMessage own;
  own.set_username("the streamer");
  own.set_message(marker);
  own.set_app_id(app_id);
  own.set_visible(true);
  node.s->streamer().send_chat_message(own);
  std::vector<live::proto::ChatMessage> got;
  EXPECT_TRUE(varno::test::WaitFor([&] {
    for (auto& m : take(viewer)) got.push_back(std::move(m));
    return !got.empty() && got.back().message() == marker;
  })) << "the streamer's marker never reached the viewer";
  return got;
}

}  // namespace chat_page
