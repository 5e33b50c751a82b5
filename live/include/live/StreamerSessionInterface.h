#pragma once

#include <string>

// What the RTMP ingest tells the streamer session about one connection:
// `started` when the connection is made, `start` with the key of its first
// publish, `stopped` when it ends. Never deleted through this interface, so
// it has no virtual destructor.
class StreamerSessionInterface {
 public:
  // True accepts the stream key (a transmitter starts for the channel it
  // names); the default refuses every key.
  virtual bool start(const std::string& streamKey) {
    (void)streamKey;
    return false;
  }
  virtual void started() {}
  virtual void stopped() {}

 protected:
  ~StreamerSessionInterface() = default;
};
