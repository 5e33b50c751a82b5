#pragma once
// Chat through the page, and the streamer's chat server:
//   GET "messages"            drains the streamer's or the viewer's chat queue
//                             (query "sender": "streamer" or "viewer";
//                             "limit": at most that many, 50 when absent or
//                             negative, never more than 50 per call);
//                             "connected" says whether lines reach the other
//                             side now: for the streamer, whether its chat
//                             server listens on a port, and "enabled" (last)
//                             whether chat is switched on at all;
//   POST "messages"           sends the page's message as the streamer (into
//                             every transmitter's stream) or as the viewer
//                             (to the streamer's chat server);
//   PUT "chat-server"         {"disabled": true} stops the chat server for
//                             the rest of the process;
//   POST "chat-server/blocks" marks every later message of an installation
//                             not visible.
//
// The routes reach the two chat ends through `chat_ends`, which the program
// wires to its streamer session and the web server's current viewer session
// (session_routes.hpp); tests give recording fakes.
//
// Threads: the web server's thread only. The chat ends guard their own queues.
#include <deque>
#include <memory>
#include <string>

#include "live/messages.pb.h"
#include "webui/page_state.hpp"
#include "webui/route_groups.hpp"

// The streamer session's side of chat and tipping.
class streamer_chat_end {
 public:
  // Moves up to `count` (> 0) messages from the front of the chat queue to
  // the back of `out`.
  virtual void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) = 0;
  virtual bool is_chat_server_enabled() = 0;
  // Whether the chat server listens on a port now (it runs only while live,
  // and not when no port was free).
  virtual bool is_chat_server_listening() = 0;
  virtual void set_chat_server_enabled(bool enabled) = 0;
  virtual void stop_chat_server() = 0;
  virtual void add_chat_server_block(const std::string& app_id) = 0;
  // To every live transmitter's stream.
  virtual void send_chat_message(const live::proto::ChatMessage& message) = 0;
  // Announced by the live broadcasts of the channel whose stream key (64
  // hex digits) is `stream_key`, or by every live broadcast when it is
  // empty; an empty address changes nothing.
  virtual void set_wallet_address(const std::string& address, const std::string& stream_key) = 0;

 protected:
  ~streamer_chat_end() = default;
};

// The current viewer session's side of chat and tipping.
class viewer_chat_end {
 public:
  virtual ~viewer_chat_end() = default;
  // As streamer_chat_end::pop_chat_messages, from the messages that arrived
  // inside the stream.
  virtual void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) = 0;
  // True once the chat client reached the streamer's chat server.
  virtual bool is_chat_connected() = 0;
  // To the streamer's chat server through the chat client.
  virtual void send_chat_message(const live::proto::ChatMessage& message) = 0;
  // The address the streamer announced in the swarm; empty when none yet.
  virtual std::string get_wallet_address() = 0;
};

// Where the routes find the two ends. Called on the web server's thread at
// each request.
class chat_ends {
 public:
  // Null when the program has no streamer session.
  virtual streamer_chat_end* streamer() = 0;
  // Null when there is no current viewer session. The end is held only
  // for the request that asked for it.
  virtual std::shared_ptr<viewer_chat_end> current_viewer() = 0;

 protected:
  ~chat_ends() = default;
};

class message_routes final : public webui_route_group {
 public:
  // Messages one GET takes from a queue at most.
  static constexpr int max_messages_per_read = 50;

  // POST "messages" keeps its sender in `page`. Neither `ends` nor `page` is
  // owned; both must outlive the routes.
  message_routes(chat_ends& ends, page_state& page) : ends_(ends), page_(page) {}

  void register_routes(api_router& router) override;

  void api_read_messages(webui& server, const webui_session_ptr& session);
  void api_create_message(webui& server, const webui_session_ptr& session);
  void api_update_chat_server(webui& server, const webui_session_ptr& session);
  void api_create_chat_server_blocks(webui& server, const webui_session_ptr& session);

 private:
  chat_ends& ends_;
  page_state& page_;
};
