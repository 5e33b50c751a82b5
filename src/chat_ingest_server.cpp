#include "varno/chat_ingest_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "basis/log/Log.h"
#include "varno/chat_frame.hpp"

using basis::log::kDebug;
using basis::log::kError;

ChatIngestConnection::ChatIngestConnection(int socket, live::ChatReceiverInterface* receiver)
    : socket_(socket), receiver_(receiver) {}

ChatIngestConnection::~ChatIngestConnection() = default;

void ChatIngestConnection::cancel() {
  BASIS_LOG(kDebug, "Chat ingest connection cancelled");
  cancelled_.exchange(true);
  socket_.shutdown();
}

void ChatIngestConnection::deliver(live::proto::ChatMessage& message) {
  // Only the streamer's block list may hide a message, whatever the viewer sent.
  message.set_visible(true);
  BASIS_LOG(kDebug, "Received message from {} : {}", message.username(), message.message());
  receiver_->receiveChatMessage(message);
}

void ChatIngestConnection::run() {
  if (cancelled_.load()) return;
  const int fd = socket_.fd();
  chat_frame_decoder decoder;
  std::vector<live::proto::ChatMessage> messages;
  uint8_t buffer[4096];
  for (;;) {
    // The socket stays open until the object goes when cancelled here.
    if (cancelled_.load()) return;
    pollfd poller{fd, POLLIN, 0};
    const int ready = ::poll(&poller, 1, kReadSliceMilliseconds);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      BASIS_LOG(kError, "error waiting on chat socket (errno = {})", errno);
      break;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) {
      if (cancelled_.load()) return;  // woken by the shutdown of `cancel`
      const int error = got < 0 ? errno : 0;
      if (decoder.inside_frame()) {
        BASIS_LOG(kDebug, "chat connection ended inside a frame, {} bytes dropped (errno = {})",
                  decoder.buffered(), error);
      } else {
        BASIS_LOG(kDebug, "Error receiving data {}", error);
      }
      break;
    }
    const bool valid = decoder.feed(buffer, size_t(got), &messages);
    for (auto& message : messages) deliver(message);
    messages.clear();
    if (!valid) {
      BASIS_LOG(kDebug, "chat connection refused a frame: {}", decoder.error());
      break;
    }
  }
  socket_.close();
}
