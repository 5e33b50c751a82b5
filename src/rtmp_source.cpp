#include "varno/rtmp_source.hpp"

#include <exception>

#include "basis/log/Log.h"

using basis::log::kError;

rtmp_source::rtmp_source(int socket, StreamerSessionInterface* session,
                         media::EncodedAudioReceiverInterface* audio,
                         media::EncodedVideoReceiverInterface* video)
    : IngestConnection(socket), session_(session), audio_(audio), video_(video) {
  // The acceptor builds the object on its worker thread; nothing thrown here
  // may leave the constructor after the base took the socket.
  try {
    if (session_) session_->started();
  } catch (const std::exception& e) {
    BASIS_LOG(kError, "exception reporting an rtmp connection's start: {}", e.what());
  } catch (...) {
    BASIS_LOG(kError, "unknown exception reporting an rtmp connection's start");
  }
}

rtmp_source::~rtmp_source() {
  try {
    if (session_) session_->stopped();
  } catch (const std::exception& e) {
    BASIS_LOG(kError, "exception reporting an rtmp connection's end: {}", e.what());
  } catch (...) {
    BASIS_LOG(kError, "unknown exception reporting an rtmp connection's end");
  }
}

bool rtmp_source::publish(const std::string& stream_key) {
  if (!session_) return false;
  try {
    return session_->start(stream_key);
  } catch (const std::exception& e) {
    BASIS_LOG(kError, "exception accepting stream key: {}", e.what());
  } catch (...) {
    BASIS_LOG(kError, "unknown exception accepting stream key");
  }
  return false;
}
