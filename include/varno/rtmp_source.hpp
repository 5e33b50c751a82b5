#pragma once
// One RTMP publishing connection of the streamer: the ingest connection does
// all protocol work; this class tells a StreamerSessionInterface about the
// connection's life and hands the connection's audio and video to the
// receivers it was given.
//
// Per object, in this order: exactly one `started` (in the constructor, on
// the acceptor's worker thread), at most one `start` with the key of the
// first "publish" (on the connection's thread; its answer decides whether the
// publisher is accepted), and exactly one `stopped` (in the destructor,
// normally on the connection's thread as it ends, or during the acceptor's
// stop, which joins that thread).
//
// None of the pointers is owned; their objects must outlive the connection
// (the owner of the acceptor stops it before they go). Each object has its
// own connection, so a session that wants to tell connections apart gives
// each one a reporter of its own (see streamer_session).
#include <memory>
#include <string>

#include "live/StreamerSessionInterface.h"
#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "media/rtmp/IngestConnection.h"

class rtmp_source : public media::rtmp::IngestConnection,
                    public std::enable_shared_from_this<rtmp_source> {
 public:
  // Takes ownership of `socket` (a connected TCP socket, as the acceptor
  // hands it over), then calls `session->started()`.
  rtmp_source(int socket, StreamerSessionInterface* session,
              media::EncodedAudioReceiverInterface* audio,
              media::EncodedVideoReceiverInterface* video);
  // Calls `session->stopped()` first; the connection's socket closes after.
  ~rtmp_source() override;

  rtmp_source(const rtmp_source&) = delete;
  rtmp_source& operator=(const rtmp_source&) = delete;

 protected:
  // The session's answer to the stream key, unchanged.
  bool publish(const std::string& stream_key) override;
  media::EncodedAudioReceiverInterface* audioReceiver() override { return audio_; }
  media::EncodedVideoReceiverInterface* videoReceiver() override { return video_; }

 private:
  StreamerSessionInterface* const session_;
  media::EncodedAudioReceiverInterface* const audio_;
  media::EncodedVideoReceiverInterface* const video_;
};
