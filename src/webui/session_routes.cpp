#include "webui/session_routes.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "live/transmission/P2PTransmitter.h"
#include "varno/stream_keys.hpp"
#include "varno/streamer_session.hpp"
#include "varno/viewer_session.hpp"
#include "webui/stream_routes.hpp"

namespace {

// A viewer session held for one request.
class session_routes_viewer_end final : public viewer_chat_end {
 public:
  explicit session_routes_viewer_end(std::shared_ptr<viewer_session> viewer)
      : viewer_(std::move(viewer)) {}
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) override {
    viewer_->pop_chat_messages(out, count);
  }
  bool is_chat_connected() override { return viewer_->is_chat_connected(); }
  void send_chat_message(const live::proto::ChatMessage& message) override {
    viewer_->send_chat_message(message);
  }
  std::string get_wallet_address() override { return viewer_->get_wallet_address(); }

 private:
  std::shared_ptr<viewer_session> viewer_;
};

}  // namespace

class session_routes::streamer_end final : public streamer_chat_end {
 public:
  explicit streamer_end(streamer_session& streamer) : streamer_(streamer) {}
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) override {
    streamer_.pop_chat_messages(out, count);
  }
  bool is_chat_server_enabled() override { return streamer_.is_chat_server_enabled(); }
  bool is_chat_server_listening() override {
    return streamer_.is_chat_server_running() && streamer_.chat_port() != 0;
  }
  void set_chat_server_enabled(bool enabled) override {
    streamer_.set_chat_server_enabled(enabled);
  }
  void stop_chat_server() override { streamer_.stop_chat_server(); }
  void add_chat_server_block(const std::string& app_id) override {
    streamer_.add_chat_server_block(app_id);
  }
  void send_chat_message(const live::proto::ChatMessage& message) override {
    streamer_.send_chat_message(message);
  }
  void set_wallet_address(const std::string& address, const std::string& stream_key) override {
    if (stream_key.empty()) {
      streamer_.set_wallet_address(address);
      return;
    }
    std::array<uint8_t, 32> channel{};
    if (address.empty() || !parse_hex_key(stream_key, channel)) return;
    // Only the broadcasts of that channel: another channel's broadcast
    // announces its own channel's address.
    for (const auto& transmitter : streamer_.transmitters())
      if (transmitter->publicKey() == channel) transmitter->setWalletAddress(address);
  }

 private:
  streamer_session& streamer_;
};

session_routes::session_routes(database* db, streamer_session* streamer, stream_routes* streams,
                               page_state& page)
    : streamer_(streamer != nullptr ? std::make_unique<streamer_end>(*streamer) : nullptr),
      streams_(streams),
      settings_(db, page),
      channels_(db),
      follows_(db),
      messages_(*this, page),
      tipping_(*this, page) {}

session_routes::~session_routes() = default;

webui_route_groups session_routes::groups() {
  return {&settings_, &channels_, &follows_, &messages_, &tipping_};
}

streamer_chat_end* session_routes::streamer() { return streamer_.get(); }

std::shared_ptr<viewer_chat_end> session_routes::current_viewer() {
  if (streams_ == nullptr) return nullptr;
  const std::shared_ptr<viewer_session>& viewer = streams_->current_viewer_session();
  if (!viewer) return nullptr;
  return std::make_shared<session_routes_viewer_end>(viewer);
}
