#include "varno/streamer_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "basis/log/Log.h"
#include "basis/net/TCPAcceptor.h"
#include "live/transmission/P2PTransmitter.h"
#include "media/rtmp/IngestConnection.h"
#include "varno/analytics_api.hpp"
#include "varno/database.hpp"
#include "varno/rtmp_source.hpp"
#include "varno/stream_keys.hpp"

using basis::log::kDebug;
using basis::log::kError;
using basis::log::kInfo;
using basis::log::kWarning;

namespace {

// The preview delivery running on this thread, if any: a receiver that
// removes itself from inside a delivery must not wait for that delivery.
thread_local const streamer_session* streamer_session_delivering = nullptr;

struct streamer_session_delivery_scope {
  explicit streamer_session_delivery_scope(const streamer_session* session) {
    streamer_session_delivering = session;
  }
  ~streamer_session_delivery_scope() { streamer_session_delivering = nullptr; }
};

// Runs `body`; an exception is logged with `what` and goes no further.
template <typename F>
void streamer_session_guard(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    BASIS_LOG(kError, "exception in streamer session {}: {}", what, e.what());
  } catch (...) {
    BASIS_LOG(kError, "unknown exception in streamer session {}", what);
  }
}

}  // namespace

// The reporter and media receiver of one RTMP connection. Everything but
// construction (the acceptor's worker) runs on the connection's thread, or,
// for `stopped`, on the thread that joins it; so the members need no lock.
class streamer_publication_link : public StreamerSessionInterface,
                                  public media::EncodedAudioReceiverInterface,
                                  public media::EncodedVideoReceiverInterface {
 public:
  explicit streamer_publication_link(streamer_session* session)
      : session_(session), id_(session->next_link_id()) {}
  ~streamer_publication_link() override = default;

  void set_source(const media::rtmp::IngestConnection* source) { source_ = source; }

  uint64_t id() const { return id_; }
  int64_t start_time = 0;
  std::shared_ptr<live::transmission::P2PTransmitter> transmitter;

  void started() override {
    streamer_session_guard("connection start", [&] { session_->connection_started(*this); });
  }
  bool start(const std::string& stream_key) override {
    bool accepted = false;
    streamer_session_guard("publish",
                           [&] { accepted = session_->connection_publish(*this, stream_key); });
    return accepted;
  }
  void stopped() override {
    streamer_session_guard("connection end", [&] { session_->connection_stopped(*this); });
  }

  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override {
    if (!transmitter) return;
    streamer_session_guard("audio parameters", [&] {
      audio_codec_ = codec;
      audio_channels_ = channels;
      audio_rate_ = samplerate;
      audio_present_ = true;
      transmitter->receiveEncodedAudioParameters(codec, channels, samplerate);
      deliver(true, [&](const streamer_session::preview_target& target) {
        if (target.audio) target.audio->receiveEncodedAudioParameters(codec, channels, samplerate);
      });
    });
  }

  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) override {
    if (!transmitter) return;
    streamer_session_guard("audio packet", [&] {
      transmitter->receiveEncodedAudioPacket(data, size, pts);
      deliver(true, [&](const streamer_session::preview_target& target) {
        if (!target.audio) return;
        if (target.send_parameters)
          target.audio->receiveEncodedAudioParameters(audio_codec_, audio_channels_, audio_rate_);
        target.audio->receiveEncodedAudioPacket(data, size, pts);
      });
    });
  }

  void receiveEncodedVideoParameters(uint8_t nal_length_size, const uint8_t* sps, size_t sps_size,
                                     const uint8_t* pps, size_t pps_size) override {
    if (!transmitter) return;
    streamer_session_guard("video parameters", [&] {
      nal_length_size_ = nal_length_size;
      sps_.assign(sps, sps + sps_size);
      pps_.assign(pps, pps + pps_size);
      video_present_ = true;
      transmitter->receiveEncodedVideoParameters(nal_length_size, sps, sps_size, pps, pps_size);
      deliver(false, [&](const streamer_session::preview_target& target) {
        if (target.video)
          target.video->receiveEncodedVideoParameters(nal_length_size, sps, sps_size, pps,
                                                      pps_size);
      });
    });
  }

  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                int64_t pts) override {
    if (!transmitter) return;
    streamer_session_guard("video frame", [&] {
      if (session_->is_preview_source(id_))
        session_->refresh_statistics(source_ ? source_->bitrate() : 0);
      transmitter->receiveEncodedVideoFrame(data, size, dts, pts);
      deliver(false, [&](const streamer_session::preview_target& target) {
        if (!target.video) return;
        if (target.send_parameters)
          target.video->receiveEncodedVideoParameters(nal_length_size_, sps_.data(), sps_.size(),
                                                      pps_.data(), pps_.size());
        target.video->receiveEncodedVideoFrame(data, size, dts, pts);
      });
    });
  }

  void receiveEncodedVideoMetadata(const media::VideoMetadata& metadata) override {
    if (!transmitter) return;
    streamer_session_guard("video metadata", [&] {
      transmitter->receiveEncodedVideoMetadata(metadata);
      deliver(false, [&](const streamer_session::preview_target& target) {
        if (target.video) target.video->receiveEncodedVideoMetadata(metadata);
      });
    });
  }

 private:
  // Hands one item to the preview's receivers while this publication is the
  // preview's source. Each receiver is called on its own guard: one that
  // throws does not keep the item from the others.
  template <typename F>
  void deliver(bool audio, F&& call) {
    if (!session_->is_preview_source(id_)) return;
    std::lock_guard<std::mutex> delivery(session_->preview_delivery_mutex_);
    const auto targets =
        session_->take_preview_targets(id_, audio, audio ? audio_present_ : video_present_);
    if (targets.empty()) return;
    streamer_session_delivery_scope scope(session_);
    for (const auto& target : targets)
      streamer_session_guard("preview delivery", [&] { call(target); });
  }

  streamer_session* const session_;
  const uint64_t id_;
  const media::rtmp::IngestConnection* source_ = nullptr;

  // The last parameters received, for a preview that joins later.
  bool audio_present_ = false;
  uint32_t audio_codec_ = 0, audio_channels_ = 0, audio_rate_ = 0;
  bool video_present_ = false;
  uint8_t nal_length_size_ = 4;
  std::vector<uint8_t> sps_, pps_;
};

// Holds the connection's reporter, so it is made before the rtmp_source base
// that reports to it and goes after that base's destructor reported the end.
struct streamer_rtmp_link_holder {
  std::shared_ptr<streamer_publication_link> link;
};

class streamer_rtmp_connection : private streamer_rtmp_link_holder, public rtmp_source {
 public:
  streamer_rtmp_connection(int socket, streamer_session* session)
      : streamer_rtmp_link_holder{std::make_shared<streamer_publication_link>(session)},
        rtmp_source(socket, link.get(), link.get(), link.get()) {
    link->set_source(this);
  }
};

PeerNetworkConfig streamer_session::transmitter_network() { return DesktopPeerNetwork(); }

streamer_session::streamer_session(database* db, analytics_api* analytics, bool enable_chat_server,
                                   streamer_session_options options)
    : db_(db),
      analytics_(analytics),
      options_(std::move(options)),
      forwarder_(options_.upnp ? PortForwarder("TCP", 600000, options_.upnp)
                               : PortForwarder("TCP", 600000)),
      chat_(
          [this](const streamer_chat::transmitter_visitor& visit) { for_each_transmitter(visit); },
          &forwarder_, enable_chat_server) {
  last_statistics_time_.store(now_seconds());
  basis::net::TCPAcceptorOptions acceptor_options;
  acceptor_options.maxConnections = media::rtmp::IngestConnection::kMaxConnections;
  rtmp_acceptor_ =
      std::make_unique<basis::net::TCPAcceptor<streamer_rtmp_connection, streamer_session*>>(
          acceptor_options, this);
  // A full acceptor makes room for a (re)connecting publisher by ending a
  // connection stuck before its handshake.
  rtmp_acceptor_->setChooseConnectionToEnd(
      &media::rtmp::ConnectionToReplace<streamer_rtmp_connection>);
}

streamer_session::~streamer_session() {
  shutdown();
  // The acceptor's connections reach every member: it goes first.
  rtmp_acceptor_.reset();
}

int64_t streamer_session::now_seconds() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool streamer_session::start_rtmp_server() {
  BASIS_LOG(kInfo, "Starting RTMP Server..");
  return rtmp_acceptor_->start(options_.rtmp_address, options_.rtmp_port);
}

uint16_t streamer_session::rtmp_port() const { return rtmp_acceptor_->port(); }

void streamer_session::shutdown() {
  // Each connection's end stops its own publication (and, with the last one,
  // the chat server) while the acceptor joins it.
  rtmp_acceptor_->stop();
  {
    std::lock_guard<std::mutex> lock(chat_control_mutex_);
    chat_.stop_chat_server();
  }
  forwarder_.stop();
}

void streamer_session::connection_started(streamer_publication_link& link) {
  link.start_time = now_seconds();
  BASIS_LOG(kInfo, "Streamer session started.");
  if (analytics_)
    analytics_->send_ga_event(0, "live_startup", "starting_up", "streamer_startup", "1");
}

bool streamer_session::connection_publish(streamer_publication_link& link,
                                          const std::string& stream_key) {
  {
    std::lock_guard<std::mutex> lock(stream_key_mutex_);
    stream_key_ = stream_key;
  }
  if (analytics_) analytics_->send_event("r2erude_client", "streaming_session_startup", "", "");
  if (!db_) return false;

  db_row row;
  try {
    row = db_->read_channel_by_stream_key(stream_key);
  } catch (const std::exception& e) {
    BASIS_LOG(kError, "reading the channel of a stream key failed: {}", e.what());
    return false;
  }
  const auto seed_it = row.find("swarm_key_seed");
  const auto tracker_it = row.find("tracker_url");
  if (seed_it == row.end() || tracker_it == row.end() || seed_it->second.empty() ||
      tracker_it->second.empty()) {
    BASIS_LOG(kWarning, "no stored channel for the offered stream key; publication refused");
    return false;
  }
  std::array<uint8_t, 32> seed{};
  if (!parse_hex_key(seed_it->second, seed)) {
    BASIS_LOG(kError, "Unable to process seed {}", seed_it->second);
    return false;
  }
  stream_keys keys;
  make_stream_keys(keys, seed.data(), seed.size(), false);

  learn_streamer_identity(stream_key);

  // The chat server must listen before the transmitter announces its port.
  uint16_t chat_port = 0;
  {
    std::lock_guard<std::mutex> lock(chat_control_mutex_);
    ++chat_users_;
    if (chat_.is_chat_server_enabled() && !chat_.is_chat_server_running()) {
      BASIS_LOG(kInfo, "Streamer session started, starting chat server...");
      chat_.start_chat_server();
    }
    if (chat_.is_chat_server_running()) chat_port = chat_.chat_port();
  }

  auto transmitter = std::make_shared<live::transmission::P2PTransmitter>(&notifications_);
  // The channel's wallet is announced from the publication's start, so
  // tipping enabled before going live reaches the first viewers.
  const auto wallet_it = row.find("wallet_address");
  if (wallet_it != row.end() && !wallet_it->second.empty())
    transmitter->setWalletAddress(wallet_it->second);
  transmitter->start(tracker_it->second, seed, transmitter_network(),
                     boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), chat_port));
  if (!transmitter->isTransmitting()) {
    BASIS_LOG(kError, "going live on {} through {} failed; publication refused",
              stream_key_to_hex(keys), tracker_it->second);
    transmitter->stop();
    std::lock_guard<std::mutex> lock(chat_control_mutex_);
    if (--chat_users_ == 0) chat_.stop_chat_server();
    return false;
  }
  BASIS_LOG(kInfo, "live on {} through {}", stream_key_to_hex(keys), tracker_it->second);
  link.transmitter = transmitter;
  {
    std::lock_guard<std::mutex> lock(publications_mutex_);
    // The figures belong to the newest publication: none until its first
    // refresh, a full statistics period from now, when its connection's
    // bitrate window covers its own stream (an earlier refresh would read the
    // window of its first messages; keeping the old value would show the
    // previous broadcast's). Reset before the publication counts as live.
    bitrate_.store(0);
    last_statistics_time_.store(now_seconds());
    publications_.push_back(publication{link.id(), transmitter, link.start_time});
    stopped_.store(false);
    start_time_.store(link.start_time);
    choose_preview_source_locked();
  }
  return true;
}

void streamer_session::connection_stopped(streamer_publication_link& link) {
  if (!link.transmitter) {
    BASIS_LOG(kDebug, "rtmp connection ended without a live publication");
    return;
  }
  // The broadcast's end ends its previews too: their players see the end
  // of the stream instead of waiting on a reply that no longer grows.
  std::vector<preview_entry> ended_previews;
  {
    std::lock_guard<std::mutex> lock(publications_mutex_);
    publications_.erase(std::remove_if(publications_.begin(), publications_.end(),
                                       [&](const publication& p) { return p.id == link.id(); }),
                        publications_.end());
    if (publications_.empty())
      stopped_.store(true);
    else
      start_time_.store(publications_.back().start_time);
    choose_preview_source_locked();
    if (publications_.empty()) {
      std::lock_guard<std::mutex> previews(preview_mutex_);
      ended_previews.swap(preview_);
    }
  }
  if (!ended_previews.empty()) {
    wait_for_preview_delivery();
    for (auto& entry : ended_previews) {
      if (entry.on_end) streamer_session_guard("preview end", [&] { entry.on_end(); });
    }
    ended_previews.clear();
  }
  auto transmitter = std::move(link.transmitter);
  transmitter->stop();
  transmitter.reset();
  {
    std::lock_guard<std::mutex> lock(chat_control_mutex_);
    if (--chat_users_ == 0 && chat_.is_chat_server_running()) {
      BASIS_LOG(kInfo, "Streamer session stopped, stopping chat server...");
      chat_.stop_chat_server();
    } else {
      BASIS_LOG(kInfo, "Streamer session stopped.");
    }
  }
  send_stop_report(now_seconds() - link.start_time);
}

void streamer_session::learn_streamer_identity(const std::string& stream_key) {
  // The names and app id the streamer's page writes chat with: the
  // settings' viewer name (the default instance's), this instance's own
  // name in chat (a named instance's; the page keeps it in its store
  // under "chat-name/<app id>"), else the channel's user name, and the
  // installation's id. Viewers' lines may not carry them.
  try {
    for (const auto& channel : db_->read_channels()) {
      const auto key = channel.find("stream_key");
      const auto username = channel.find("username");
      if (key != channel.end() && key->second == stream_key && username != channel.end())
        chat_.add_streamer_identity("", username->second);
    }
    const db_row settings = db_->read_settings();
    const auto viewer_name = settings.find("viewer_name");
    if (viewer_name != settings.end()) chat_.add_streamer_identity("", viewer_name->second);
    const std::string app_id = db_->read_ui_store(options_.app_id_path).data;
    chat_.add_streamer_identity(app_id, "");
    if (!app_id.empty())
      chat_.add_streamer_identity("", db_->read_ui_store(kOwnChatNameStorePrefix + app_id).data);
  } catch (const std::exception& e) {
    BASIS_LOG(kWarning, "reading the streamer's chat identity failed: {}", e.what());
  }
}

void streamer_session::send_stop_report(int64_t duration) {
  if (!analytics_) return;
  const uint64_t max_viewers = max_viewers_.load();
  const uint64_t bitrate = bitrate_.load();
  analytics_->send("r2erude_client", nlohmann::json{{"action", "streaming_session_stopped"},
                                                    {"duration", duration},
                                                    {"max_viewers", max_viewers},
                                                    {"bitrate", bitrate}});
  analytics_->send_ga_event(0, "live_startup", "streamer_stop", "streamer_duration",
                            std::to_string(duration));
  analytics_->send_ga_event(0, "live_startup", "streamer_stop", "streamer_max_viewers",
                            std::to_string(max_viewers));
  analytics_->send_ga_event(0, "live_startup", "streamer_stop", "streamer_bitrate",
                            std::to_string(bitrate));
}

void streamer_session::refresh_statistics(uint64_t connection_bitrate) {
  const int64_t now = now_seconds();
  int64_t last = last_statistics_time_.load();
  if (!(now - last > options_.statistics_period)) return;
  if (!last_statistics_time_.compare_exchange_strong(last, now)) return;
  bitrate_.store(connection_bitrate);
  chat_.set_stream_bitrate(connection_bitrate);
  const int viewers = get_viewers_count();
  uint32_t peak = max_viewers_.load();
  while (viewers > 0 && uint32_t(viewers) > peak &&
         !max_viewers_.compare_exchange_weak(peak, uint32_t(viewers))) {
  }
}

size_t streamer_session::live_publication_count() const {
  std::lock_guard<std::mutex> lock(publications_mutex_);
  return publications_.size();
}

std::vector<std::shared_ptr<live::transmission::P2PTransmitter>> streamer_session::transmitters()
    const {
  std::vector<std::shared_ptr<live::transmission::P2PTransmitter>> out;
  std::lock_guard<std::mutex> lock(publications_mutex_);
  out.reserve(publications_.size());
  for (const auto& p : publications_) out.push_back(p.transmitter);
  return out;
}

void streamer_session::for_each_transmitter(const streamer_chat::transmitter_visitor& visit) {
  for (const auto& transmitter : transmitters()) visit(*transmitter);
}

int streamer_session::get_viewers_count() {
  std::shared_ptr<live::transmission::P2PTransmitter> current;
  {
    std::lock_guard<std::mutex> lock(publications_mutex_);
    if (!publications_.empty()) current = publications_.back().transmitter;
  }
  return current ? current->liveViewersCount() : 0;
}

void streamer_session::update_bitrate() {
  if (stopped_.load()) return;
  const int bitrate = int(uint32_t(bitrate_.load()));
  for (const auto& transmitter : transmitters()) transmitter->setBitrate(bitrate);
}

void streamer_session::set_wallet_address(const std::string& address) {
  if (address.empty()) return;
  for (const auto& transmitter : transmitters()) transmitter->setWalletAddress(address);
}

std::string streamer_session::get_stream_key() const {
  std::lock_guard<std::mutex> lock(stream_key_mutex_);
  return stream_key_;
}

void streamer_session::set_chat_server_enabled(bool enabled) {
  std::lock_guard<std::mutex> lock(chat_control_mutex_);
  chat_.set_chat_server_enabled(enabled);
  if (!enabled) chat_.stop_chat_server();
}

void streamer_session::stop_chat_server() {
  std::lock_guard<std::mutex> lock(chat_control_mutex_);
  chat_.stop_chat_server();
}

uint64_t streamer_session::add_preview_receivers(
    std::shared_ptr<media::EncodedAudioReceiverInterface> audio,
    std::shared_ptr<media::EncodedVideoReceiverInterface> video, std::function<void()> on_end) {
  std::lock_guard<std::mutex> lock(preview_mutex_);
  preview_entry entry;
  entry.id = ++last_preview_id_;
  entry.audio = std::move(audio);
  entry.video = std::move(video);
  entry.on_end = std::move(on_end);
  preview_.push_back(std::move(entry));
  return last_preview_id_;
}

void streamer_session::remove_preview_receivers(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(preview_mutex_);
    preview_.erase(std::remove_if(preview_.begin(), preview_.end(),
                                  [id](const preview_entry& e) { return e.id == id; }),
                   preview_.end());
  }
  wait_for_preview_delivery();
}

void streamer_session::wait_for_preview_delivery() {
  // A delivery that copied the set of previews before a change holds the
  // delivery lock until it is done: wait for it, unless it is this thread's
  // own.
  if (streamer_session_delivering == this) return;
  std::lock_guard<std::mutex> wait(preview_delivery_mutex_);
}

size_t streamer_session::preview_receiver_count() const {
  std::lock_guard<std::mutex> lock(preview_mutex_);
  return preview_.size();
}

std::vector<streamer_session::preview_target> streamer_session::take_preview_targets(
    uint64_t link_id, bool audio, bool have_parameters) {
  std::vector<preview_target> targets;
  std::lock_guard<std::mutex> lock(preview_mutex_);
  // Checked again under the lock: the source changes only under it.
  if (preview_source_.load() != link_id) return targets;
  targets.reserve(preview_.size());
  for (auto& entry : preview_) {
    bool& needs = audio ? entry.needs_audio_parameters : entry.needs_video_parameters;
    preview_target target{entry.audio, entry.video, have_parameters && needs};
    if (have_parameters) needs = false;
    targets.push_back(std::move(target));
  }
  return targets;
}

void streamer_session::choose_preview_source_locked() {
  const uint64_t source = publications_.empty() ? 0 : publications_.back().id;
  std::lock_guard<std::mutex> lock(preview_mutex_);
  if (preview_source_.load() == source) return;
  preview_source_.store(source);
  for (auto& entry : preview_) {
    entry.needs_audio_parameters = true;
    entry.needs_video_parameters = true;
  }
}
