#pragma once
// Recording fakes of the two chat ends the message and tipping routes reach,
// and a web server on a temporary database with the real settings, channel,
// follow, message and tipping route groups wired to them.
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "WebuiHarness.h"
#include "live/messages.pb.h"
#include "webui/channel_routes.hpp"
#include "webui/follow_routes.hpp"
#include "webui/message_routes.hpp"
#include "webui/settings_routes.hpp"
#include "webui/tipping_routes.hpp"

namespace webui_test {

inline live::proto::ChatMessage ChatText(const std::string& text, const std::string& app_id = "v1",
                                         const std::string& username = "viewer",
                                         bool visible = true) {
  live::proto::ChatMessage m;
  m.set_message(text);
  m.set_app_id(app_id);
  m.set_username(username);
  m.set_visible(visible);
  return m;
}

class FakeStreamerEnd final : public streamer_chat_end {
 public:
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) override {
    pop_counts.push_back(count);
    for (int i = 0; i < count && !queue.empty(); ++i) {
      out.push_back(queue.front());
      queue.pop_front();
    }
  }
  bool is_chat_server_enabled() override { return enabled; }
  bool is_chat_server_listening() override { return listening; }
  void set_chat_server_enabled(bool value) override { enabled = value; }
  void stop_chat_server() override { ++stops; }
  void add_chat_server_block(const std::string& app_id) override { blocks.push_back(app_id); }
  void send_chat_message(const live::proto::ChatMessage& message) override {
    if (fail_sends) throw std::runtime_error("transmitters gone");
    sent.push_back(message);
  }
  void set_wallet_address(const std::string& address, const std::string& stream_key) override {
    if (fail_wallet) throw std::runtime_error("no peer");
    wallets.push_back(address);
    wallet_keys.push_back(stream_key);
  }

  std::deque<live::proto::ChatMessage> queue;
  std::vector<int> pop_counts;
  bool enabled = true;
  bool listening = true;
  bool fail_sends = false;
  bool fail_wallet = false;
  int stops = 0;
  std::vector<std::string> blocks;
  std::vector<live::proto::ChatMessage> sent;
  std::vector<std::string> wallets;
  std::vector<std::string> wallet_keys;  // the stream key given with each
};

class FakeViewerEnd final : public viewer_chat_end {
 public:
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) override {
    pop_counts.push_back(count);
    for (int i = 0; i < count && !queue.empty(); ++i) {
      out.push_back(queue.front());
      queue.pop_front();
    }
  }
  bool is_chat_connected() override { return connected; }
  void send_chat_message(const live::proto::ChatMessage& message) override {
    sent.push_back(message);
  }
  std::string get_wallet_address() override { return wallet; }

  std::deque<live::proto::ChatMessage> queue;
  std::vector<int> pop_counts;
  bool connected = true;
  std::string wallet;
  std::vector<live::proto::ChatMessage> sent;
};

class FakeChatEnds final : public chat_ends {
 public:
  streamer_chat_end* streamer() override { return &streamer_end; }
  std::shared_ptr<viewer_chat_end> current_viewer() override { return viewer; }

  FakeStreamerEnd streamer_end;
  std::shared_ptr<FakeViewerEnd> viewer;  // none until a test makes one
};

// The harness with the real route groups of this folder's routes.
class RoutesHarness : public Harness {
 public:
  RoutesHarness()
      : settings(db.get(), page),
        channels(db.get()),
        follows(db.get()),
        messages(ends, page),
        tipping(ends, page) {
    server->set_route_groups({&settings, &channels, &follows, &messages, &tipping});
  }
  ~RoutesHarness() { stop(); }

  // One request through the pipeline; `body` may be empty.
  Answer call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return answer(request(method, target,
                          method == "GET" || method == "HEAD" ? std::string() : auth(), body));
  }

  FakeChatEnds ends;
  settings_routes settings;
  channel_routes channels;
  follow_routes follows;
  message_routes messages;
  tipping_routes tipping;
};

// The pretty JSON text of an object of text members.
inline std::string PrettyObject(const std::vector<std::pair<std::string, std::string>>& members) {
  if (members.empty()) return "{\n}\n";
  std::string text = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += "    \"" + members[i].first + "\": \"" + members[i].second + "\"";
    text += i + 1 < members.size() ? ",\n" : "\n";
  }
  return text + "}\n";
}

}  // namespace webui_test
