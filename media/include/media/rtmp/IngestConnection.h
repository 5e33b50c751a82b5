#pragma once
// One RTMP publishing connection: the optional PROXY header, the server
// handshake, the chunk stream (through librtmp), the commands of a publishing
// encoder and the AAC and H.264 messages, which reach the media receivers with
// 64-bit nanosecond times.
//
// The class is abstract: a subclass decides whether a stream key is accepted
// (`publish`), whether the connection may go on (`isActive`) and where audio
// and video go. It is the connection type of a `basis::net::TCPAcceptor`: the
// acceptor constructs it with the accepted socket, calls `run` on a thread of
// its own and `cancel` from other threads. `run` returns within about 150 ms
// of `cancel`, whether the connection is idle, in the handshake or inside a
// half-received message.
//
// Guards stand in front of librtmp's chunk reader, which trusts its input: a
// chunk that starts a new message on a chunk stream whose previous message is
// still incomplete ends the connection (the library would go on filling the
// old, smaller body with the new size), and the size a new message announces
// is checked before the library allocates its body. Until a stream key is
// accepted, the messages in progress of a connection may announce at most
// kMaxBytesInProgressBeforePublish bytes together, a budget of its own that no
// other connection shares; afterwards kMaxBytesInProgress, and all accepted
// publications of the process together kMaxBytesInProgressTotal. So clients
// that never publish cannot take a publication's budget.
//
// Time limits (`Limits`): the handshake must be done within 10 s of the
// start, and a stream key accepted within 10 s of the handshake; a connection
// that receives nothing for 30 s is closed. The receive time-out of the
// socket is set once per phase, not per chunk.
//
// Connection slots: acceptors hosting the ingest serve at most
// kMaxConnections connections at once and, when full, end the oldest
// connection that is `replaceable` for a newcomer (see
// `ConnectionToReplace`). Of the connections from one peer address that have
// done the handshake but not published, at most kMaxWaitingPerAddress stay:
// the handshake of one more ends the oldest of them.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "media/rtmp/BitrateWindow.h"
#include "media/rtmp/SequenceHeaders.h"

struct RTMP;
struct RTMPPacket;
struct AMFObject;

namespace media::rtmp {

// Bridge from librtmp's log to ours: library errors (levels 0 and 1) become
// WARNING "rtmp error: ..." lines of at most 255 characters.
void LogCallback(int level, const char* format, va_list arguments);

class IngestConnection {
 public:
  // A publisher's messages may be large (a key frame of a high bitrate);
  // before publishing a client sends only commands of a few hundred bytes.
  static constexpr uint64_t kMaxBytesInProgress = 64u << 20;
  static constexpr uint64_t kMaxBytesInProgressBeforePublish = 2u << 20;
  static constexpr uint64_t kMaxBytesInProgressTotal = 256u << 20;
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxWaitingPerAddress = 8;

  struct Limits {
    // From the start of `run` until the handshake is done.
    std::chrono::milliseconds handshake{10'000};
    // From the handshake until a "publish" is accepted.
    std::chrono::milliseconds publish{10'000};
    // Without a byte received.
    std::chrono::milliseconds idle{30'000};
  };

  // Bytes announced by the messages in progress of every connection of the
  // process.
  static uint64_t bytesInProgressTotal();
  // The part of it that belongs to connections with an accepted stream key.
  static uint64_t bytesInProgressPublished();
  // Connections from `peerAddress` that have done the handshake and not
  // published yet: those that kMaxWaitingPerAddress counts.
  static size_t waitingCount(const std::string& peerAddress);

  // Takes ownership of `socket` (a connected TCP socket) and records the
  // peer's address as the first client address. Does no other network work.
  explicit IngestConnection(int socket);
  virtual ~IngestConnection();

  IngestConnection(const IngestConnection&) = delete;
  IngestConnection& operator=(const IngestConnection&) = delete;

  // Serves the connection on the calling thread; the socket is closed when it
  // returns. Called once.
  void run();

  // Asks `run` to return and wakes any read or wait in progress. Returns
  // whether the connection was already cancelled. Safe from any thread, also
  // after `run` has returned.
  bool cancel();

  // Bits per second received over the last 8 seconds.
  uint64_t bitrate() const { return m_bitrate.load(); }

  // True while the handshake is not done, or once the handshake's or the
  // publish's time limit has passed: a connection an acceptor that is full may
  // end in favour of a newcomer. Safe from any thread.
  bool replaceable() const;

 protected:
  // Asked once, with the key of the first "publish"; true accepts it.
  virtual bool publish(const std::string& streamKey) = 0;
  // False ends the connection at the next message or read wait.
  virtual bool isActive() { return true; }
  virtual EncodedAudioReceiverInterface* audioReceiver() { return nullptr; }
  virtual EncodedVideoReceiverInterface* videoReceiver() { return nullptr; }

  // The steps of `run`, reachable for subclasses and tests.

  // Reads the text lines before the handshake (each within 0.5 s; at most
  // kMaxConnectionHeaderBytes and kMaxConnectionHeaderLines). False ends the
  // connection.
  bool readConnectionHeaders();
  // Waits for the socket to become readable in 100 ms slices, checking the
  // cancelled flag and `isActive` between slices. True when data (or the
  // peer's close) is there.
  bool waitForReadable();
  // The plain server handshake on the socket.
  bool serveHandshake();
  // Creates the library connection on a duplicate of the socket. False when
  // the duplicate cannot be made.
  bool openSession();
  // Frees the library connection (closing its duplicate descriptor).
  void closeSession();
  // One complete RTMP message; false ends the connection. Needs `openSession`.
  bool handlePacket(RTMPPacket& packet);
  // Extends a 32-bit millisecond message time to 64 bits across wraps; audio
  // and video share this state in arrival order.
  uint64_t extendTimestamp(uint32_t timestamp);

  // The library connection while a session is open, else null.
  RTMP* rtmp() const { return m_rtmp; }

  std::vector<std::string> m_clientAddresses;
  // Guards the formats below and the whole handling of command messages
  // (so `publish` runs with it held).
  std::mutex m_mutex;
  std::optional<std::string> m_clientName;
  std::optional<std::string> m_streamKey;
  std::optional<AudioFormat> m_audioFormat;
  std::optional<VideoFormat> m_videoFormat;
  std::atomic<bool> m_cancelled{false};
  uint64_t m_lastTimestamp = 0;
  int32_t m_streamId = 0;
  // A subclass may change them in its constructor.
  Limits m_limits;

 private:
  bool handleAudio(const uint8_t* body, size_t size, uint32_t timestamp);
  bool handleVideo(const uint8_t* body, size_t size, uint32_t timestamp);
  bool handleCommand(const uint8_t* body, size_t size, int32_t messageStreamId);
  bool handleConnect(AMFObject& command, double transactionId);
  bool handlePublish(AMFObject& command, int32_t messageStreamId);
  bool sendChunkSize();
  bool sendConnectResult(double transactionId, double objectEncoding);
  bool sendCreateStreamResult(double transactionId);
  bool sendPublishStatus();
  bool readExact(uint8_t* data, size_t size);
  bool bufferNextChunkHeader();
  bool reserveMessage(int chunkStream, uint32_t size);
  void releaseMessage(int chunkStream);
  void releaseAllMessages();
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  bool pastDeadline();
  void startWaiting();
  void stopWaiting();
  bool writeAll(const uint8_t* data, size_t size);
  void closeSocket();
  int socketForIo() const;

  // The accepted socket. `cancel` shuts it down and `closeSocket` closes it,
  // both under m_socketMutex, so a late `cancel` never reaches a descriptor
  // number the system has handed out again. The library works on a duplicate
  // it may close whenever it likes.
  mutable std::mutex m_socketMutex;
  int m_socket;
  RTMP* m_rtmp = nullptr;
  BitrateWindow m_bitrateWindow;
  // The TCP peer's address (not a PROXY header's), for the limit per address.
  std::string m_peerAddress;
  // Chunk streams with a message in progress (or about to start) and its
  // announced size, counted in m_bytesInProgress and in the process totals.
  std::map<int, uint32_t> m_messagesInProgress;
  uint64_t m_bytesInProgress = 0;
  // A stream key was accepted: the budgets of a publication apply.
  bool m_published = false;
  // The chunk about to be read continues a message in progress: its body
  // then belongs to the library's chunk-stream state, which frees it.
  bool m_nextChunkContinuesMessage = false;
  int m_nextChunkStream = -1;
  // Until then the current phase (handshake, then publish) must be done; none
  // once a stream key was accepted.
  std::optional<std::chrono::steady_clock::time_point> m_deadline;
  bool m_deadlineLogged = false;
  // For `replaceable`: the handshake is done, and m_deadline in steady-clock
  // nanoseconds (INT64_MAX for none).
  std::atomic<bool> m_handshakeDone{false};
  std::atomic<int64_t> m_deadlineNanos{INT64_MAX};
  std::atomic<uint64_t> m_bitrate{0};
};

// The choice of `basis::net::TCPAcceptor::setChooseConnectionToEnd` for
// acceptors hosting the ingest: the oldest replaceable connection, or none.
template <typename Connection>
std::shared_ptr<Connection> ConnectionToReplace(
    const std::vector<std::shared_ptr<Connection>>& oldestFirst) {
  for (const auto& connection : oldestFirst)
    if (connection->replaceable()) return connection;
  return nullptr;
}

}  // namespace media::rtmp
