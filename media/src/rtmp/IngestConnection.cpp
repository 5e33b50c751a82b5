#include "media/rtmp/IngestConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <random>

#include "IngestLog.h"
#include "basis/net/Socket.h"
#include "media/rtmp/AmfCheck.h"
#include "media/rtmp/ConnectionHeaders.h"
#include "media/rtmp/Handshake.h"

namespace media::rtmp {
namespace {

using basis::log::kDebug;
using basis::log::kError;
using basis::log::kInfo;
using basis::log::kWarning;

constexpr int kHeaderWaitMilliseconds = 500;
constexpr int kReadWaitMilliseconds = 100;
constexpr int kControlChunkStream = 2;
constexpr int kCommandChunkStream = 3;
constexpr double kOfferedStreamId = 3.0;
constexpr int kOutChunkSize = 4096;
constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

std::once_flag gLibraryOnce;

// Bytes announced by the messages in progress of every connection, and of
// the connections with an accepted stream key.
std::atomic<uint64_t> gBytesInProgressTotal{0};
std::atomic<uint64_t> gBytesInProgressPublished{0};

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

int64_t steadyNanos(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Connections past the handshake that have not published yet, per peer
// address, oldest handshake first. An entry leaves before its connection's
// `run` returns, so a pointer found here under the lock is alive.
struct WaitingConnections {
  std::mutex mutex;
  std::map<std::string, std::deque<IngestConnection*>> byAddress;
  // The log line of ended connections: at most one a second, with a count.
  size_t endedSinceReport = 0;
  bool reported = false;
  std::chrono::steady_clock::time_point lastReport{};
};

WaitingConnections& waitingConnections() {
  // Never destroyed: connection threads may still use it while the process
  // exits.
  static WaitingConnections* const waiting = new WaitingConnections;
  return *waiting;
}

void setSocketTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = time_t(timeout.count() / 1000);
  value.tv_usec = suseconds_t(timeout.count() % 1000 * 1000);
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1000;  // 0 would mean "never"
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
}

// SIGPIPE is blocked on the connection thread while it runs: librtmp writes
// with plain send(), and a publisher that hangs up must not end the process.
// A SIGPIPE raised meanwhile is consumed before the old mask returns.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~ScopedSigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

// Frees what AMF_Decode allocated, on every path.
struct AmfObjectGuard {
  AMFObject object{0, nullptr};
  ~AmfObjectGuard() { AMF_Reset(&object); }
};

std::string text(const AVal& value) {
  return std::string(value.av_val ? value.av_val : "", size_t(std::max(value.av_len, 0)));
}

AVal aval(const char* value) { return AVal{const_cast<char*>(value), int(std::strlen(value))}; }

// A message the connection sends itself: the body is built in place after
// room for the largest chunk header, which RTMP_SendPacket writes in front.
class OutgoingMessage {
 public:
  OutgoingMessage(int chunkStream, uint8_t headerType, uint8_t type, int32_t messageStreamId) {
    std::memset(&packet_, 0, sizeof(packet_));
    packet_.m_nChannel = chunkStream;
    packet_.m_headerType = headerType;
    packet_.m_packetType = type;
    packet_.m_nTimeStamp = 0;
    packet_.m_nInfoField2 = messageStreamId;
    packet_.m_hasAbsTimestamp = 0;
    packet_.m_body = buffer_ + RTMP_MAX_HEADER_SIZE;
    cursor_ = packet_.m_body;
  }
  char*& cursor() { return cursor_; }
  char* end() { return buffer_ + sizeof(buffer_); }
  void beginObject() {
    if (cursor_ && cursor_ < end())
      *cursor_++ = AMF_OBJECT;
    else
      cursor_ = nullptr;
  }
  void endObject() {
    if (cursor_ && end() - cursor_ >= 3) {
      *cursor_++ = 0;
      *cursor_++ = 0;
      *cursor_++ = AMF_OBJECT_END;
    } else {
      cursor_ = nullptr;
    }
  }
  void null() {
    if (cursor_ && cursor_ < end())
      *cursor_++ = AMF_NULL;
    else
      cursor_ = nullptr;
  }
  bool send(RTMP* rtmp) {
    if (!cursor_) return false;  // the body did not fit; cannot happen with our fixed texts
    packet_.m_nBodySize = uint32_t(cursor_ - packet_.m_body);
    return RTMP_SendPacket(rtmp, &packet_, FALSE) != 0;
  }

 private:
  char buffer_[512];
  char* cursor_;
  RTMPPacket packet_;
};

}  // namespace

void LogCallback(int level, const char* format, va_list arguments) {
  if (level > RTMP_LOGERROR) return;
  char buffer[256];
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  if (length <= 0) return;
  if (!basis::log::Enabled(kWarning)) return;
  INGEST_LOG(kWarning, "rtmp error: {0:.{1}}", static_cast<const char*>(buffer),
             std::min(length, 256));
}

uint64_t IngestConnection::bytesInProgressTotal() { return gBytesInProgressTotal.load(); }

uint64_t IngestConnection::bytesInProgressPublished() { return gBytesInProgressPublished.load(); }

size_t IngestConnection::waitingCount(const std::string& peerAddress) {
  WaitingConnections& waiting = waitingConnections();
  std::lock_guard<std::mutex> lock(waiting.mutex);
  const auto it = waiting.byAddress.find(peerAddress);
  return it == waiting.byAddress.end() ? 0 : it->second.size();
}

IngestConnection::IngestConnection(int socket) : m_socket(socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  char text[INET6_ADDRSTRLEN] = "";
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    if (address.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    else if (address.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text,
                sizeof(text));
  }
  m_clientAddresses.push_back(text);
  m_peerAddress = text;
}

IngestConnection::~IngestConnection() {
  closeSession();
  closeSocket();
}

bool IngestConnection::cancel() {
  INGEST_LOG(kDebug, "connection cancelled");
  const bool previous = m_cancelled.exchange(true);
  std::lock_guard<std::mutex> lock(m_socketMutex);
  if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
  return previous;
}

void IngestConnection::closeSocket() {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  if (m_socket >= 0) basis::net::CloseSocket(m_socket);
  m_socket = -1;
}

int IngestConnection::socketForIo() const {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  return m_socket;
}

bool IngestConnection::replaceable() const {
  return !m_handshakeDone.load() || steadyNanos(steadyNow()) >= m_deadlineNanos.load();
}

void IngestConnection::run() {
  ScopedSigpipeBlock sigpipeBlock;
  setDeadline(steadyNow() + m_limits.handshake);
  if (!basis::net::SetNonBlocking(socketForIo(), false)) {
    INGEST_LOG(kError, "couldn't set rtmp socket to non-blocking");
    closeSocket();
    return;
  }
  if (!readConnectionHeaders()) {
    closeSocket();
    return;
  }
  INGEST_LOG(kDebug, "rtmp connection thread running");
  std::call_once(gLibraryOnce, [] {
    RTMP_LogSetCallback(&LogCallback);
    // The first RTMP_Init of the process makes the library's global TLS
    // context without a lock; two connections starting at once would each
    // make one and lose the other. Make it here, once.
    RTMP* first = RTMP_Alloc();
    RTMP_Init(first);
    RTMP_Free(first);
  });

  // A client that never reads must not block a send for longer than an idle
  // client may stay.
  setSocketTimeout(socketForIo(), SO_SNDTIMEO, m_limits.idle);
  bool ready = serveHandshake();
  if (!ready) {
    // A connection ended for a newcomer or by a stop is not a failure.
    if (!m_cancelled.load())
      INGEST_LOG(kError, "rtmp handshake failed");
    else
      INGEST_LOG(kDebug, "rtmp handshake cancelled");
  } else {
    setDeadline(steadyNow() + m_limits.publish);
    m_handshakeDone.store(true);
    ready = openSession();
    // Out of descriptors: this connection ends, the others go on.
    if (!ready) INGEST_LOG(kError, "error duplicating rtmp socket (errno = {})", errno);
  }
  if (ready) {
    INGEST_LOG(kInfo, "rtmp handshake successful");
    // The connection leaves its address's waiting list however this block
    // ends: an exception from `publish` or a receiver (a database error, a
    // failed allocation) must not leave it queued after it is freed, where
    // a later handshake from the address would end it.
    struct LeaveWaitingList {
      IngestConnection& connection;
      ~LeaveWaitingList() { connection.stopWaiting(); }
    } leaveWaitingList{*this};
    startWaiting();
    // Until the publish, a read inside a chunk ends by the publish limit at
    // the latest; the limit itself is checked between chunks, and a
    // connection past it is replaceable.
    setSocketTimeout(m_rtmp->m_sb.sb_socket, SO_RCVTIMEO,
                     std::min(m_limits.idle, m_limits.publish));
    // The body of a message read is freed however the loop ends, an
    // exception from handlePacket included.
    struct OwnedPacket {
      RTMPPacket packet;
      OwnedPacket() { std::memset(&packet, 0, sizeof(packet)); }
      ~OwnedPacket() { RTMPPacket_Free(&packet); }
    } owned;
    RTMPPacket& packet = owned.packet;
    while (!m_cancelled.load()) {
      if (!RTMP_IsConnected(m_rtmp)) break;
      // librtmp has no wait hook: the wait happens here whenever its buffer
      // lacks the next chunk's header, so that cancel, isActive and the time
      // limits are seen within one slice. A read that blocks inside a
      // half-received chunk ends at the socket's receive timeout or is woken
      // by cancel's shutdown.
      if (!bufferNextChunkHeader()) break;
      // The library fills the record from the chunk stream's state; a new
      // message on a chunk stream without one starts from nothing.
      std::memset(&packet, 0, sizeof(packet));
      if (!RTMP_ReadPacket(m_rtmp, &packet)) {
        // A failed read inside a continuation chunk leaves the packet pointing
        // at the body the library keeps (and frees when it closes); only a
        // body allocated for a new message is ours to free.
        if (m_nextChunkContinuesMessage) packet.m_body = nullptr;
        if (!m_cancelled.load() && !pastDeadline()) {
          if (m_rtmp->m_sb.sb_timedout)
            INGEST_LOG(kWarning, "closing idle rtmp connection");
          else
            INGEST_LOG(kWarning, "rtmp connection error");
        }
        break;
      }
      if (RTMPPacket_IsReady(&packet)) {
        const bool goOn = handlePacket(packet);
        RTMPPacket_Free(&packet);
        releaseMessage(m_nextChunkStream);
        if (!goOn) break;
      }
    }
  }
  closeSession();
  closeSocket();
  INGEST_LOG(kDebug, "rtmp connection thread exiting");
}

bool IngestConnection::readConnectionHeaders() {
  std::string headers;
  size_t lines = 0;
  const int fd = socketForIo();
  for (;;) {
    pollfd poller{fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&poller, 1, kHeaderWaitMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      INGEST_LOG(kWarning, "new tcp connection select timed out");
      return false;
    }
    if (ready != 1) {
      INGEST_LOG(kError, "new tcp connection select error");
      return false;
    }
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) return false;

    uint8_t peeked[kMaxConnectionHeaderBytes + 1];
    const size_t want = std::min(size_t(available), sizeof(peeked));
    const ssize_t got = ::recv(fd, peeked, want, MSG_PEEK);
    if (got == 0) {
      INGEST_LOG(kError, "error receiving connection headers (errno = {})", errno);
      return false;
    }
    const size_t take = got < 0 ? 0 : connectionHeaderTake(peeked, size_t(got));
    if (take == 0) break;
    if (headers.size() + take > kMaxConnectionHeaderBytes || lines >= kMaxConnectionHeaderLines) {
      INGEST_LOG(kError, "error receiving connection headers (errno = {})", EMSGSIZE);
      return false;
    }
    const ssize_t consumed = ::recv(fd, peeked, take, 0);
    if (consumed != ssize_t(take)) {
      INGEST_LOG(kError, "error consuming connection headers (errno = {})", errno);
      return false;
    }
    headers.append(reinterpret_cast<const char*>(peeked), take);
    if (peeked[take - 1] == '\n') ++lines;
  }
  parseConnectionHeaders(headers, m_clientAddresses);
  return true;
}

bool IngestConnection::pastDeadline() {
  if (!m_deadline || steadyNow() < *m_deadline) return false;
  if (!m_deadlineLogged) {
    m_deadlineLogged = true;
    if (m_rtmp)
      INGEST_LOG(kWarning, "rtmp client did not publish in time");
    else
      INGEST_LOG(kWarning, "rtmp handshake timed out");
  }
  return true;
}

void IngestConnection::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  m_deadline = deadline;
  m_deadlineNanos.store(deadline ? steadyNanos(*deadline) : INT64_MAX);
}

void IngestConnection::startWaiting() {
  WaitingConnections& waiting = waitingConnections();
  std::lock_guard<std::mutex> lock(waiting.mutex);
  std::deque<IngestConnection*>& queue = waiting.byAddress[m_peerAddress];
  queue.push_back(this);
  while (queue.size() > kMaxWaitingPerAddress) {
    queue.front()->cancel();
    queue.pop_front();
    ++waiting.endedSinceReport;
  }
  const auto now = steadyNow();
  if (waiting.endedSinceReport == 0 ||
      (waiting.reported && now - waiting.lastReport < std::chrono::seconds(1)))
    return;
  INGEST_LOG(kWarning,
             "ended {} rtmp connection(s) that did not publish: at most {} may wait per address",
             waiting.endedSinceReport, kMaxWaitingPerAddress);
  waiting.reported = true;
  waiting.lastReport = now;
  waiting.endedSinceReport = 0;
}

void IngestConnection::stopWaiting() {
  WaitingConnections& waiting = waitingConnections();
  std::lock_guard<std::mutex> lock(waiting.mutex);
  const auto it = waiting.byAddress.find(m_peerAddress);
  if (it == waiting.byAddress.end()) return;
  std::deque<IngestConnection*>& queue = it->second;
  queue.erase(std::remove(queue.begin(), queue.end(), this), queue.end());
  if (queue.empty()) waiting.byAddress.erase(it);
}

bool IngestConnection::waitForReadable() {
  const int fd = socketForIo();
  const auto waitStart = steadyNow();
  for (;;) {
    if (m_cancelled.load()) return false;
    if (!isActive()) {
      INGEST_LOG(kInfo, "cancelling connection");
      m_cancelled.exchange(true);
      return false;
    }
    if (pastDeadline()) return false;
    if (steadyNow() - waitStart >= m_limits.idle) {
      INGEST_LOG(kWarning, "closing idle rtmp connection");
      return false;
    }
    pollfd poller{fd, POLLIN, 0};
    const int ready = ::poll(&poller, 1, kReadWaitMilliseconds);
    if (ready > 0) return !m_cancelled.load();
    if (ready < 0 && errno != EINTR) {
      INGEST_LOG(kError, "error waiting on rtmp socket (errno = {})", errno);
      return false;
    }
  }
}

// Makes sure the library's buffer holds the start of the next chunk's header
// (the basic header with format and chunk stream id, and for formats 0 and 1
// the message size), waiting for it in cancellable slices. Refuses a chunk
// that starts a new message (format 0, 1 or 2) on a chunk stream whose
// previous message is incomplete, and reserves the size of a new message
// before the library allocates its body.
bool IngestConnection::bufferNextChunkHeader() {
  RTMPSockBuf& buffer = m_rtmp->m_sb;
  size_t needed = 1;
  for (;;) {
    if (size_t(buffer.sb_size) >= needed) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer.sb_start);
      const int idField = bytes[0] & 0x3F;
      const size_t basicSize = idField == 0 ? 2 : idField == 1 ? 3 : 1;
      const int format = bytes[0] >> 6;
      // Formats 0 and 1: timestamp (3 bytes), then the message size (3 bytes).
      const size_t wanted = basicSize + (format <= RTMP_PACKET_SIZE_MEDIUM ? 6 : 0);
      if (size_t(buffer.sb_size) >= wanted) {
        const int chunkStream = idField == 0   ? bytes[1] + 64
                                : idField == 1 ? bytes[1] + 64 + 256 * bytes[2]
                                               : idField;
        const bool inProgress = m_messagesInProgress.count(chunkStream) != 0;
        if (format != RTMP_PACKET_SIZE_MINIMUM && inProgress) {
          INGEST_LOG(kError, "new rtmp message on chunk stream {} before the previous one ended",
                     chunkStream);
          return false;
        }
        m_nextChunkContinuesMessage = inProgress;
        m_nextChunkStream = chunkStream;
        if (inProgress) return true;
        uint32_t size = 0;
        if (format <= RTMP_PACKET_SIZE_MEDIUM) {
          const uint8_t* field = bytes + basicSize + 3;
          size = (uint32_t(field[0]) << 16) | (uint32_t(field[1]) << 8) | field[2];
        } else if (chunkStream < m_rtmp->m_channelsAllocatedIn &&
                   m_rtmp->m_vecChannelsIn[chunkStream]) {
          // Formats 2 and 3 repeat the previous message's size.
          size = m_rtmp->m_vecChannelsIn[chunkStream]->m_nBodySize;
        }
        return reserveMessage(chunkStream, size);
      }
      needed = wanted;
    }
    // Room for the missing bytes: move what is buffered to the front.
    if (buffer.sb_size > 0 && buffer.sb_start != buffer.sb_buf) {
      std::memmove(buffer.sb_buf, buffer.sb_start, size_t(buffer.sb_size));
      buffer.sb_start = buffer.sb_buf;
    }
    if (!waitForReadable()) return false;
    if (RTMPSockBuf_Fill(&buffer) < 1) {
      if (!m_cancelled.load()) INGEST_LOG(kWarning, "rtmp connection error");
      return false;
    }
  }
}

bool IngestConnection::reserveMessage(int chunkStream, uint32_t size) {
  if (size == 0) return true;  // nothing is allocated for it
  if (!m_published) {
    if (m_bytesInProgress + size > kMaxBytesInProgressBeforePublish) {
      INGEST_LOG(kError, "rtmp messages in progress exceed {} bytes before publishing",
                 kMaxBytesInProgressBeforePublish);
      return false;
    }
  } else {
    if (m_bytesInProgress + size > kMaxBytesInProgress) {
      INGEST_LOG(kError, "rtmp messages in progress exceed {} bytes", kMaxBytesInProgress);
      return false;
    }
    if (gBytesInProgressPublished.fetch_add(size) + size > kMaxBytesInProgressTotal) {
      gBytesInProgressPublished.fetch_sub(size);
      INGEST_LOG(kError, "rtmp messages in progress of all publications exceed {} bytes",
                 kMaxBytesInProgressTotal);
      return false;
    }
  }
  gBytesInProgressTotal.fetch_add(size);
  m_messagesInProgress[chunkStream] = size;
  m_bytesInProgress += size;
  return true;
}

void IngestConnection::releaseMessage(int chunkStream) {
  const auto it = m_messagesInProgress.find(chunkStream);
  if (it == m_messagesInProgress.end()) return;
  m_bytesInProgress -= it->second;
  gBytesInProgressTotal.fetch_sub(it->second);
  if (m_published) gBytesInProgressPublished.fetch_sub(it->second);
  m_messagesInProgress.erase(it);
}

void IngestConnection::releaseAllMessages() {
  gBytesInProgressTotal.fetch_sub(m_bytesInProgress);
  if (m_published) gBytesInProgressPublished.fetch_sub(m_bytesInProgress);
  m_bytesInProgress = 0;
  m_messagesInProgress.clear();
}

bool IngestConnection::readExact(uint8_t* data, size_t size) {
  const int fd = socketForIo();
  while (size > 0) {
    if (!waitForReadable()) return false;
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= size_t(got);
  }
  return true;
}

bool IngestConnection::writeAll(const uint8_t* data, size_t size) {
  const int fd = socketForIo();
  while (size > 0) {
    if (m_cancelled.load()) return false;
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= size_t(sent);
  }
  return true;
}

bool IngestConnection::serveHandshake() {
  uint8_t c0c1[1 + kHandshakeSize];
  if (!readExact(c0c1, sizeof(c0c1)) || c0c1[0] != kRtmpVersion) return false;
  const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const std::vector<uint8_t> reply =
      makeServerHandshake(c0c1 + 1, uint32_t(uptime.count()), std::random_device{}());
  if (!writeAll(reply.data(), reply.size())) return false;
  uint8_t c2[kHandshakeSize];
  return readExact(c2, sizeof(c2));
}

bool IngestConnection::openSession() {
  closeSession();
  const int duplicate = ::fcntl(socketForIo(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return false;
  m_rtmp = RTMP_Alloc();
  if (!m_rtmp) {
    ::close(duplicate);
    return false;
  }
  RTMP_Init(m_rtmp);
  m_rtmp->m_sb.sb_socket = duplicate;
  m_rtmp->m_bSendCounter = 1;  // acknowledge received bytes
  // Announced to the client after its "connect". Publishers that mirror the
  // server's chunk size (ffmpeg) then send 4096-byte chunks instead of the
  // default 128-byte ones: a 32nd of the chunk headers to parse and of the
  // reads to make.
  m_rtmp->m_outChunkSize = kOutChunkSize;
  return true;
}

void IngestConnection::closeSession() {
  releaseAllMessages();
  if (!m_rtmp) return;
  RTMP_Close(m_rtmp);
  RTMP_Free(m_rtmp);
  m_rtmp = nullptr;
}

uint64_t IngestConnection::extendTimestamp(uint32_t timestamp) {
  // The candidate keeps the upper half of the last time. Its distance from
  // the last time is taken as a signed number: more than half the 32-bit
  // range back means the clock wrapped forward, more than half ahead means a
  // late message from before a wrap. (Comparing the unsigned values instead
  // would turn a negative time, which a first timestamp above 2^31 gives,
  // into a jump of 2^32 ms at the next message.)
  constexpr int64_t kHalf = int64_t(1) << 31;
  constexpr uint64_t kWrap = uint64_t(1) << 32;
  uint64_t candidate = (m_lastTimestamp & 0xFFFFFFFF00000000ull) | timestamp;
  const int64_t distance = static_cast<int64_t>(candidate - m_lastTimestamp);
  if (distance < -kHalf)
    candidate += kWrap;
  else if (distance > kHalf)
    candidate -= kWrap;
  m_lastTimestamp = candidate;
  return candidate;
}

namespace {
// Milliseconds to nanoseconds with wrapping arithmetic: a hostile stream can
// push the extended time anywhere, and that must not be undefined behaviour.
int64_t toNanoseconds(uint64_t milliseconds) {
  return static_cast<int64_t>(milliseconds * uint64_t(kNanosecondsPerMillisecond));
}
}  // namespace

bool IngestConnection::handlePacket(RTMPPacket& packet) {
  if (!packet.m_body || packet.m_nBodySize == 0) {
    INGEST_LOG(kError, "empty rtmp message");
    return false;
  }
  const uint8_t* body = reinterpret_cast<const uint8_t*>(packet.m_body);
  const size_t size = packet.m_nBodySize;

  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  m_bitrate.exchange(m_bitrateWindow.add(now, size));

  if (!isActive()) {
    INGEST_LOG(kInfo, "cancelling connection");
    return false;
  }

  switch (packet.m_packetType) {
    case RTMP_PACKET_TYPE_CHUNK_SIZE: {
      if (size < 4) {
        INGEST_LOG(kError, "invalid rtmp chunk size packet");
        return false;
      }
      const uint32_t chunkSize = AMF_DecodeInt32(packet.m_body);
      // 0 would make the library read empty chunks forever; the library keeps
      // the size in an int.
      if (chunkSize == 0 || chunkSize > 0x7FFFFFFFu) {
        INGEST_LOG(kError, "invalid rtmp chunk size packet");
        return false;
      }
      m_rtmp->m_inChunkSize = int(chunkSize);
      INGEST_LOG(kDebug, "set rtmp packet chunk size to {}", chunkSize);
      return true;
    }
    case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
    case RTMP_PACKET_TYPE_INFO:
      return true;
    case RTMP_PACKET_TYPE_CONTROL:
      if (size < 2) {
        INGEST_LOG(kError, "invalid rtmp control packet");
        return false;
      }
      INGEST_LOG(kDebug, "received unknown rtmp control packet type {}",
                 AMF_DecodeInt16(packet.m_body));
      return true;
    case RTMP_PACKET_TYPE_AUDIO:
      return handleAudio(body, size, packet.m_nTimeStamp);
    case RTMP_PACKET_TYPE_VIDEO:
      return handleVideo(body, size, packet.m_nTimeStamp);
    case RTMP_PACKET_TYPE_FLEX_MESSAGE:
      if (size < 2) {
        INGEST_LOG(kError, "invalid rtmp flex packet");
        return false;
      }
      return handleCommand(body + 1, size - 1, packet.m_nInfoField2);
    case RTMP_PACKET_TYPE_INVOKE:
      return handleCommand(body, size, packet.m_nInfoField2);
    default:
      INGEST_LOG(kDebug, "received unknown rtmp packet type {}", int(packet.m_packetType));
      return true;
  }
}

bool IngestConnection::handleAudio(const uint8_t* body, size_t size, uint32_t timestamp) {
  constexpr int kSoundFormatAac = 10;
  const int soundFormat = body[0] >> 4;
  if (soundFormat != kSoundFormatAac || size < 3) {
    INGEST_LOG(kError, "invalid audio codec config (codec = {}, size = {})", soundFormat, size);
    return false;
  }
  if (body[1] == 0) {
    INGEST_LOG(kInfo, "received aac sequence header");
    AudioFormat format;
    if (!checkAacSequenceHeader(body + 2, size - 2, audioReceiver(), &format)) return false;
    INGEST_LOG(kInfo, "audio format: {}x{}Hz", format.channels, format.sampleRate);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_audioFormat = format;
    return true;
  }
  const int64_t pts = toNanoseconds(extendTimestamp(timestamp));
  if (EncodedAudioReceiverInterface* receiver = audioReceiver())
    receiver->receiveEncodedAudioPacket(body + 2, size - 2, pts);
  return true;
}

bool IngestConnection::handleVideo(const uint8_t* body, size_t size, uint32_t timestamp) {
  constexpr int kCodecIdAvc = 7;
  if ((body[0] & 0x0F) != kCodecIdAvc || size < 5) {
    INGEST_LOG(kError, "invalid video codec");
    return false;
  }
  switch (body[1]) {
    case 0: {
      INGEST_LOG(kInfo, "received h264 sequence header");
      std::optional<VideoFormat> format;
      if (!checkAvcSequenceHeader(body + 5, size - 5, videoReceiver(), &format)) return false;
      if (!format)
        INGEST_LOG(kWarning, "unable to determine h.264 format");
      else
        INGEST_LOG(kInfo, "video format: profile {}, level {}, {}x{}", format->profile,
                   format->level, format->width, format->height);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_videoFormat = format;
      return true;
    }
    case 1: {
      const int64_t dts = toNanoseconds(extendTimestamp(timestamp));
      // Composition time: signed 24-bit big-endian milliseconds.
      int32_t composition = int32_t((uint32_t(body[2]) << 16) | (uint32_t(body[3]) << 8) | body[4]);
      if (composition & 0x800000) composition -= 0x1000000;
      const int64_t pts = static_cast<int64_t>(
          uint64_t(dts) + uint64_t(int64_t(composition) * kNanosecondsPerMillisecond));
      if (EncodedVideoReceiverInterface* receiver = videoReceiver())
        receiver->receiveEncodedVideoFrame(body + 5, size - 5, dts, pts);
      return true;
    }
    default:
      return true;
  }
}

bool IngestConnection::handleCommand(const uint8_t* body, size_t size, int32_t messageStreamId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (size == 0 || body[0] != AMF_STRING) {
    INGEST_LOG(kError, "invalid rtmp invoke packet");
    return false;
  }
  if (!isDecodableAmf0(body, size)) {
    INGEST_LOG(kError, "error decoding rtmp invoke packet");
    return false;
  }
  AmfObjectGuard command;
  if (AMF_Decode(&command.object, reinterpret_cast<const char*>(body), int(size), FALSE) < 0) {
    INGEST_LOG(kError, "error decoding rtmp invoke packet");
    return false;
  }
  if (AMF_CountProp(&command.object) < 2) {
    INGEST_LOG(kError, "invalid rtmp invoke packet");
    return false;
  }
  AMFObjectProperty* name = AMF_GetProp(&command.object, nullptr, 0);
  AMFObjectProperty* transaction = AMF_GetProp(&command.object, nullptr, 1);
  if (AMFProp_GetType(name) != AMF_STRING || AMFProp_GetType(transaction) != AMF_NUMBER) {
    INGEST_LOG(kError, "unexpected rtmp invoke property");
    return false;
  }
  AVal nameValue;
  AMFProp_GetString(name, &nameValue);
  const std::string commandName = text(nameValue);
  const double transactionId = AMFProp_GetNumber(transaction);

  if (commandName == "connect") {
    INGEST_LOG(kInfo, "received rtmp connect message");
    return handleConnect(command.object, transactionId);
  }
  if (commandName == "createStream") {
    INGEST_LOG(kInfo, "received rtmp createStream message");
    return sendCreateStreamResult(transactionId);
  }
  if (commandName == "publish") {
    INGEST_LOG(kInfo, "received rtmp publish message");
    return handlePublish(command.object, messageStreamId);
  }
  // Commands a publisher sends on its way in or out that need no answer.
  for (const char* known : {"closeStream", "deleteStream", "releaseStream", "FCPublish"}) {
    if (commandName == known) {
      INGEST_LOG(kInfo, "received rtmp {} message", commandName);
      return true;
    }
  }
  INGEST_LOG(kDebug, "received unknown invoke message '{}'", commandName);
  return true;
}

bool IngestConnection::handleConnect(AMFObject& command, double transactionId) {
  if (AMF_CountProp(&command) < 3) {
    INGEST_LOG(kError, "invalid rtmp connect message");
    return false;
  }
  AMFObjectProperty* parameters = AMF_GetProp(&command, nullptr, 2);
  if (AMFProp_GetType(parameters) != AMF_OBJECT) {
    INGEST_LOG(kError, "unexpected rtmp connect property");
    return false;
  }
  AMFObject object;
  AMFProp_GetObject(parameters, &object);
  std::string app;
  double objectEncoding = 0;
  for (int i = 0; i < AMF_CountProp(&object); ++i) {
    AMFObjectProperty* property = AMF_GetProp(&object, nullptr, i);
    AVal propertyName;
    AMFProp_GetName(property, &propertyName);
    const std::string key = text(propertyName);
    const AMFDataType type = AMFProp_GetType(property);
    if (type == AMF_STRING && (key == "app" || key == "flashVer")) {
      AVal value;
      AMFProp_GetString(property, &value);
      if (value.av_len <= 0) continue;
      if (key == "app") {
        app = text(value);
      } else {
        m_clientName = text(value);
        INGEST_LOG(kInfo, "client {} connecting from {}", *m_clientName, m_clientAddresses.front());
      }
    } else if (type == AMF_NUMBER && key == "objectEncoding") {
      objectEncoding = AMFProp_GetNumber(property);
    }
  }
  if (app != "app") {
    INGEST_LOG(kError, "invalid rtmp app");
    return false;
  }
  m_rtmp->m_fEncoding = objectEncoding;
  return RTMP_SendServerBW(m_rtmp) && RTMP_SendClientBW(m_rtmp) && sendChunkSize() &&
         sendConnectResult(transactionId, objectEncoding);
}

bool IngestConnection::handlePublish(AMFObject& command, int32_t messageStreamId) {
  if (AMF_CountProp(&command) < 4) {
    INGEST_LOG(kError, "invalid rtmp publish message");
    return false;
  }
  if (messageStreamId == 0 || (m_streamId != 0 && messageStreamId != m_streamId)) {
    INGEST_LOG(kError, "invalid stream id {}", messageStreamId);
    return false;
  }
  m_streamId = messageStreamId;
  AMFObjectProperty* keyProperty = AMF_GetProp(&command, nullptr, 3);
  if (AMFProp_GetType(keyProperty) != AMF_STRING) {
    if (!m_streamKey) INGEST_LOG(kError, "unexpected rtmp publish property");
    return false;
  }
  AVal keyValue;
  AMFProp_GetString(keyProperty, &keyValue);
  const std::string key = text(keyValue);
  if (key.empty()) {
    INGEST_LOG(kError, "missing stream key");
    return false;
  }
  if (m_streamKey) {
    if (*m_streamKey == key) {
      sendPublishStatus();
      return true;
    }
    INGEST_LOG(kError, "attempted stream key change");
    return false;
  }
  m_streamKey = key;
  if (!publish(key)) return false;
  setDeadline(std::nullopt);
  stopWaiting();
  // From here the budgets of a publication apply; what is in progress now
  // (at most the budget before publishing) moves into them.
  gBytesInProgressPublished.fetch_add(m_bytesInProgress);
  m_published = true;
  setSocketTimeout(m_rtmp->m_sb.sb_socket, SO_RCVTIMEO, m_limits.idle);
  sendPublishStatus();
  return true;
}

bool IngestConnection::sendChunkSize() {
  OutgoingMessage message(kControlChunkStream, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_CHUNK_SIZE,
                          0);
  message.cursor() = AMF_EncodeInt32(message.cursor(), message.end(), m_rtmp->m_outChunkSize);
  return message.send(m_rtmp);
}

bool IngestConnection::sendConnectResult(double transactionId, double objectEncoding) {
  static const AVal kResult = aval("_result");
  static const AVal kFmsVer = aval("fmsVer");
  static const AVal kServerName = aval("Korvane Media Broadcast Server/0,0,0");
  static const AVal kLevel = aval("level");
  static const AVal kStatus = aval("status");
  static const AVal kCode = aval("code");
  static const AVal kConnectSuccess = aval("NetConnection.Connect.Success");
  static const AVal kDescription = aval("description");
  static const AVal kConnectionSucceeded = aval("Connection succeeded.");
  static const AVal kObjectEncoding = aval("objectEncoding");

  OutgoingMessage message(kCommandChunkStream, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE, 0);
  char*& c = message.cursor();
  c = AMF_EncodeString(c, message.end(), &kResult);
  c = AMF_EncodeNumber(c, message.end(), transactionId);
  message.beginObject();
  c = AMF_EncodeNamedString(c, message.end(), &kFmsVer, &kServerName);
  message.endObject();
  message.beginObject();
  c = AMF_EncodeNamedString(c, message.end(), &kLevel, &kStatus);
  c = AMF_EncodeNamedString(c, message.end(), &kCode, &kConnectSuccess);
  c = AMF_EncodeNamedString(c, message.end(), &kDescription, &kConnectionSucceeded);
  c = AMF_EncodeNamedNumber(c, message.end(), &kObjectEncoding, objectEncoding);
  message.endObject();
  return message.send(m_rtmp);
}

bool IngestConnection::sendCreateStreamResult(double transactionId) {
  static const AVal kResult = aval("_result");
  OutgoingMessage message(kCommandChunkStream, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE, 0);
  char*& c = message.cursor();
  c = AMF_EncodeString(c, message.end(), &kResult);
  c = AMF_EncodeNumber(c, message.end(), transactionId);
  message.null();
  c = AMF_EncodeNumber(c, message.end(), kOfferedStreamId);
  return message.send(m_rtmp);
}

bool IngestConnection::sendPublishStatus() {
  static const AVal kOnStatus = aval("onStatus");
  static const AVal kLevel = aval("level");
  static const AVal kStatus = aval("status");
  static const AVal kCode = aval("code");
  static const AVal kPublishStart = aval("NetStream.Publish.Start");
  static const AVal kDescription = aval("description");
  static const AVal kEmpty = aval("");

  OutgoingMessage message(kCommandChunkStream, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_INVOKE,
                          m_streamId);
  char*& c = message.cursor();
  c = AMF_EncodeString(c, message.end(), &kOnStatus);
  c = AMF_EncodeNumber(c, message.end(), 0);
  message.null();
  message.beginObject();
  c = AMF_EncodeNamedString(c, message.end(), &kLevel, &kStatus);
  c = AMF_EncodeNamedString(c, message.end(), &kCode, &kPublishStart);
  c = AMF_EncodeNamedString(c, message.end(), &kDescription, &kEmpty);
  message.endObject();
  return message.send(m_rtmp);
}

}  // namespace media::rtmp
