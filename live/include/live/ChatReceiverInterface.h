#pragma once

#include "live/messages.pb.h"

namespace live {

// Consumer of chat messages. Called synchronously on the producer's thread;
// the callee copies what it keeps beyond the call.
class ChatReceiverInterface {
 public:
  virtual ~ChatReceiverInterface() = default;
  virtual void receiveChatMessage(const proto::ChatMessage& message) = 0;
};

}  // namespace live
