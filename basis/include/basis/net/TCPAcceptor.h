#pragma once
// Thread-per-connection TCP server.
//
// TCPAcceptor<T, Args...> listens on one address and port with an I/O context
// of its own, run by one worker thread. Every accepted connection becomes a
// plain blocking socket descriptor that belongs to no I/O context; the worker
// makes `std::make_shared<T>(fd, args...)` from it and starts one thread whose
// body calls `T::run()` once, holding the only long-lived strong reference. When
// `run` returns, the thread queues itself as finished and a reaper thread joins
// it, so the object is normally destroyed on its own thread.
//
// What T provides:
//   T(int fd, Args...)  takes ownership of `fd` and closes it in the end. If it
//                       throws, it must leave `fd` open: the acceptor then
//                       closes it, logs, and goes on accepting.
//   void run()          serves the connection with blocking calls; returns when
//                       the connection has ended, or promptly after `cancel`.
//   void cancel()       asks `run` to return. Called from other threads, while
//                       `run` runs or after it has returned, possibly more than
//                       once. It must wake a blocking read in progress (for
//                       example with `basis::net::ConnectionSocket::shutdown`),
//                       otherwise `stop()` waits for the peer.
//
// Locking rule: `start()` and `stop()` take the acceptor's own start/stop lock;
// that lock is private, and owners do not (and cannot) hold it around the
// calls. `stop()`, `start()` on a started acceptor and the destructor join every
// connection thread, so the caller must not hold a lock that a connection's
// `run` or `cancel` takes, and must not call them from a connection's `run`.
//
// Connections are keyed by a unique id (never by object address, which the
// allocator reuses), and each entry is in the map before its thread starts, so
// the reaper always finds it.
//
// Only `stop()` (or a restart, or destruction) ends accepting. A failed accept
// (out of descriptors or memory, a network error) is logged and accepting
// resumes after a short pause; a connection that cannot be handed over (no
// descriptor left for it, a constructor that throws, no thread for it) is
// closed and logged, and the next one is accepted as usual.
//
// With `TCPAcceptorOptions::maxConnections` set, at most that many connections
// are served at once; a connection beyond it is closed as soon as it is
// accepted, and the refusals are logged at most once a second. An owner may
// instead let newcomers take the place of connections it deems worth less
// (`setChooseConnectionToEnd`): the chosen connection is cancelled and stops
// counting against the limit at once, while its thread winds down.
#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "basis/log/Log.h"
#include "basis/net/Socket.h"

// Log lines of this header name it as their source, whoever includes it.
#define BASIS_TCP_ACCEPTOR_LOG(level, ...)                                                   \
  ::basis::log::LogFormattedPrintf((level), "basis/include/basis/net/TCPAcceptor", __LINE__, \
                                   __VA_ARGS__)

namespace basis::net {

// Settings of a TCPAcceptor beside its connection type's arguments.
struct TCPAcceptorOptions {
  // Connections served at once (accepted and not yet ended); a connection
  // beyond it is closed right after it is accepted. 0: no limit.
  size_t maxConnections = 0;
  // The pause after a failed accept before the next one.
  std::chrono::milliseconds acceptRetryDelay{100};
};

template <typename T, typename... Args>
class TCPAcceptor {
 public:
  explicit TCPAcceptor(Args... args) : arguments_(std::move(args)...) {}
  explicit TCPAcceptor(const TCPAcceptorOptions& options, Args... args)
      : options_(options), arguments_(std::move(args)...) {}

  ~TCPAcceptor() {
    std::lock_guard<std::mutex> lock(startStopMutex_);
    _stop();
  }

  TCPAcceptor(const TCPAcceptor&) = delete;
  TCPAcceptor& operator=(const TCPAcceptor&) = delete;

  // Stops a running acceptor first (cancelling and joining its connections),
  // then listens on `address`:`port` (port 0: chosen by the system, see
  // `port()`). Returns true when listening; on failure logs one line and
  // returns false with no thread running.
  bool start(const boost::asio::ip::address& address, uint16_t port) {
    std::lock_guard<std::mutex> lock(startStopMutex_);
    _stop();
    io_.restart();
    stopFlag_.store(false);
    try {
      acceptor_.open(address.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4());
      SetCloseOnExec(acceptor_.native_handle());
      acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
      acceptor_.bind(boost::asio::ip::tcp::endpoint(address, port));
      acceptor_.listen(boost::asio::socket_base::max_listen_connections);
      port_.store(acceptor_.local_endpoint().port());
    } catch (const std::exception& e) {
      BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError, "exception opening tcp server acceptor: %s",
                             e.what());
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      port_.store(0);
      return false;
    }
    work_ = std::make_unique<WorkGuard>(io_.get_executor());
    acceptPending_ = false;
    _armAccept();
    try {
      worker_ = std::thread(&TCPAcceptor::_runWorker, this);
      reaper_ = std::thread(&TCPAcceptor::_runReaper, this);
    } catch (const std::exception& e) {
      BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError, "error starting tcp server threads: %s",
                             e.what());
      _stop();
      return false;
    }
    return true;
  }

  // Stops accepting, cancels every live connection, joins all threads and
  // forgets the connections. Does nothing on an idle acceptor. Takes the
  // acceptor's own start/stop lock (see the locking rule above).
  void stop() {
    std::lock_guard<std::mutex> lock(startStopMutex_);
    _stop();
  }

  // Calls `function` on the caller's thread with every connection object that
  // is still alive. The list is copied under the connections lock and the
  // calls are made without it.
  void forEachConnection(const std::function<void(const std::shared_ptr<T>&)>& function) {
    std::vector<std::weak_ptr<T>> objects;
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      objects.reserve(connections_.size());
      for (const auto& entry : connections_) objects.push_back(entry.second->object);
    }
    for (const auto& weak : objects) {
      if (auto object = weak.lock()) function(object);
    }
  }

  // Picks, for a connection that arrives while the limit is reached, a live
  // connection to end in its favour; null refuses the newcomer instead.
  // `oldestFirst` holds the connections whose `run` has not returned and that
  // were not chosen before, in the order they were accepted.
  using ChooseConnectionToEnd =
      std::function<std::shared_ptr<T>(const std::vector<std::shared_ptr<T>>& oldestFirst)>;

  // Installs the choice above; called on the worker thread. Set it before
  // `start`.
  void setChooseConnectionToEnd(ChooseConnectionToEnd choose) { chooseToEnd_ = std::move(choose); }

  // The port listened on while started, else 0.
  uint16_t port() const { return port_.load(); }

  // Connections not reaped yet (running, or finished and waiting for the reaper).
  size_t connectionCount() const {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    return connections_.size();
  }

  // Connections whose `run` has not returned yet (what the limit counts).
  size_t runningCount() const { return running_.load(); }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  struct Connection {
    std::weak_ptr<T> object;
    std::thread thread;
    // Guarded by the connections lock: chosen to end for a newcomer, and
    // whether `run` has returned.
    bool ending = false;
    bool finished = false;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
      std::shared_ptr<T> alive = object.lock();
      if (alive) alive->cancel();
      if (thread.joinable()) thread.join();
    }
  };

  // Closes a descriptor on the way out unless it was handed over.
  struct DescriptorGuard {
    int fd;
    ~DescriptorGuard() { CloseSocket(fd); }
  };

  // Worker thread only, like every handler below.
  void _armAccept() {
    if (acceptPending_ || stopFlag_.load() || !acceptor_.is_open()) return;
    acceptPending_ = true;
    acceptor_.async_accept(
        [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket peer) {
          acceptPending_ = false;
          _handleAccept(error, std::move(peer));
        });
  }

  // Accepts again after the retry pause (a pause already running is restarted).
  void _armAcceptAfterPause() {
    if (stopFlag_.load()) return;
    retryTimer_.expires_after(options_.acceptRetryDelay);
    retryTimer_.async_wait([this](const boost::system::error_code& waitError) {
      if (!waitError) _armAccept();
    });
  }

  void _handleAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket peer) {
    if (error == boost::asio::error::operation_aborted || stopFlag_.load()) return;
    if (error) {
      BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError, "tcp server error: %s", error.message());
      _armAcceptAfterPause();
      return;
    }
    _serve(peer);
    _armAccept();
  }

  // Hands one accepted connection to a new object on a thread of its own, or
  // refuses it. An exception from here (the object's constructor, no thread)
  // reaches the worker's catch, which logs it and accepts again.
  void _serve(boost::asio::ip::tcp::socket& peer) {
    boost::system::error_code ignored;
    if (options_.maxConnections != 0 && _serving() >= options_.maxConnections &&
        !_endOneForNewcomer()) {
      _noteRefusal();
      peer.close(ignored);
      return;
    }

    // A plain blocking descriptor that belongs to no I/O context and is not
    // inherited by programs the process starts; the I/O context's own socket
    // object is closed, ready for the next accept.
    const int fd = ::fcntl(peer.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError, "error duplicating socket handle (errno = %d)",
                             errno);
      peer.close(ignored);
      return;
    }
    peer.close(ignored);
    DescriptorGuard guard{fd};
    if (!SetNonBlocking(fd, false)) {
      BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError,
                             "error making accepted socket blocking (errno = %d)", errno);
      return;
    }

    std::shared_ptr<T> object = std::apply(
        [fd](const Args&... args) { return std::make_shared<T>(fd, args...); }, arguments_);
    guard.fd = -1;  // the object owns it now

    auto connection = std::make_shared<Connection>();
    connection->object = object;
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    const uint64_t id = ++lastId_;
    connections_.emplace(id, connection);
    running_.fetch_add(1);
    try {
      // Started under the lock: the thread can queue itself as finished only
      // after its entry (with the thread in it) is complete.
      connection->thread = std::thread(&TCPAcceptor::_runConnection, this, id, std::move(object));
    } catch (...) {
      running_.fetch_sub(1);
      connections_.erase(id);
      throw;
    }
  }

  // Connections that count against the limit: running and not chosen to end.
  size_t _serving() const {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    return running_.load() - ending_;
  }

  // Ends the connection the owner's choice names, so that a newcomer can take
  // its place; false when there is no choice or it names none. At most
  // maxConnections chosen connections wind down at a time, which bounds the
  // threads a stream of newcomers can keep busy.
  bool _endOneForNewcomer() {
    if (!chooseToEnd_) return false;
    std::vector<std::pair<uint64_t, std::shared_ptr<T>>> live;
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      if (ending_ >= options_.maxConnections) return false;
      live.reserve(connections_.size());
      for (const auto& entry : connections_) {
        if (entry.second->ending || entry.second->finished) continue;
        if (auto object = entry.second->object.lock()) live.emplace_back(entry.first, object);
      }
    }
    std::sort(live.begin(), live.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<T>> oldestFirst;
    oldestFirst.reserve(live.size());
    for (const auto& entry : live) oldestFirst.push_back(entry.second);
    std::shared_ptr<T> chosen = chooseToEnd_(oldestFirst);
    oldestFirst.clear();
    if (!chosen) return false;
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      for (const auto& entry : live) {
        if (entry.second != chosen) continue;
        auto it = connections_.find(entry.first);
        // A connection whose `run` returned meanwhile has freed its place.
        if (it == connections_.end() || it->second->finished) return true;
        it->second->ending = true;
        ++ending_;
        ended = true;
      }
    }
    live.clear();
    if (!ended) return false;
    chosen->cancel();
    _noteEnded();
    return true;
  }

  // Logs refused connections: the first at once, then at most one line a
  // second with the number refused meanwhile.
  void _noteRefusal() {
    ++refusedSinceReport_;
    const auto now = std::chrono::steady_clock::now();
    if (reportedRefusal_ && now - lastRefusalReport_ < std::chrono::seconds(1)) return;
    BASIS_TCP_ACCEPTOR_LOG(
        ::basis::log::kWarning,
        "tcp server refused %zu connection(s): %zu connections open, at most %zu",
        refusedSinceReport_, running_.load(), options_.maxConnections);
    reportedRefusal_ = true;
    lastRefusalReport_ = now;
    refusedSinceReport_ = 0;
  }

  // Logs connections ended for newcomers like refusals: the first at once,
  // then at most one line a second.
  void _noteEnded() {
    ++endedSinceReport_;
    const auto now = std::chrono::steady_clock::now();
    if (reportedEnded_ && now - lastEndedReport_ < std::chrono::seconds(1)) return;
    BASIS_TCP_ACCEPTOR_LOG(::basis::log::kWarning,
                           "tcp server ended %zu connection(s) for newer ones: at most %zu open",
                           endedSinceReport_, options_.maxConnections);
    reportedEnded_ = true;
    lastEndedReport_ = now;
    endedSinceReport_ = 0;
  }

  void _runConnection(uint64_t id, std::shared_ptr<T> object) {
    try {
      object->run();
    } catch (const std::exception& e) {
      BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError, "exception in tcp connection thread: %s",
                             e.what());
    } catch (...) {
      BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError, "unknown exception in tcp connection thread");
    }
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      auto it = connections_.find(id);
      if (it != connections_.end()) {
        it->second->finished = true;
        if (it->second->ending) --ending_;
      }
      finished_.push_back(id);
      running_.fetch_sub(1);
    }
    finishedChanged_.notify_one();
    object.reset();
  }

  void _runWorker() {
    BASIS_TCP_ACCEPTOR_LOG(::basis::log::kInfo, "starting tcp server worker thread");
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError, "exception in tcp server worker thread: %s",
                               e.what());
      } catch (...) {
        BASIS_TCP_ACCEPTOR_LOG(::basis::log::kError,
                               "unknown exception in tcp server worker thread");
      }
      // The handler that threw had no further accept started.
      _armAcceptAfterPause();
    }
    BASIS_TCP_ACCEPTOR_LOG(::basis::log::kInfo, "exiting tcp server worker thread");
  }

  void _runReaper() {
    std::unique_lock<std::mutex> lock(connectionsMutex_);
    while (!stopFlag_.load()) {
      finishedChanged_.wait(lock, [this] { return !finished_.empty() || stopFlag_.load(); });
      std::vector<std::shared_ptr<Connection>> done;
      done.reserve(finished_.size());
      for (uint64_t id : finished_) {
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        done.push_back(std::move(it->second));
        connections_.erase(it);
      }
      finished_.clear();
      // Joining happens without the lock, so threads that finish meanwhile
      // can queue themselves.
      lock.unlock();
      // A finished thread has dropped its reference to the object, so joining
      // it first lets the entry go without cancelling an object whose `run`
      // has already returned.
      for (auto& connection : done) {
        if (connection->thread.joinable()) connection->thread.join();
      }
      done.clear();
      lock.lock();
    }
  }

  void _stop() {
    stopFlag_.exchange(true);
    { std::lock_guard<std::mutex> lock(connectionsMutex_); }
    finishedChanged_.notify_all();

    if (worker_.joinable()) {
      // The acceptor and the timer belong to the worker: close them there. The
      // pending accept then completes as aborted.
      boost::asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        retryTimer_.cancel();
      });
      work_.reset();
      worker_.join();
    }
    work_.reset();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    port_.store(0);

    if (reaper_.joinable()) {
      finishedChanged_.notify_all();
      reaper_.join();
    }

    std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections;
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      connections.swap(connections_);
      finished_.clear();
      ending_ = 0;
    }
    // Cancel every connection first, then join them all: the connections wind
    // down in parallel.
    for (auto& entry : connections) {
      if (auto object = entry.second->object.lock()) object->cancel();
    }
    for (auto& entry : connections) {
      if (entry.second->thread.joinable()) entry.second->thread.join();
    }
    connections.clear();
  }

  const TCPAcceptorOptions options_{};
  std::atomic<bool> stopFlag_{false};
  mutable std::mutex connectionsMutex_;
  std::mutex startStopMutex_;
  std::tuple<Args...> arguments_;
  boost::asio::io_context io_;
  std::unique_ptr<WorkGuard> work_;
  std::thread worker_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::steady_timer retryTimer_{io_};
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
  std::vector<uint64_t> finished_;
  std::condition_variable finishedChanged_;
  std::thread reaper_;
  uint64_t lastId_ = 0;
  std::atomic<uint16_t> port_{0};
  std::atomic<size_t> running_{0};
  // Running connections chosen to end for newcomers; guarded by the
  // connections lock, under which running_ changes too.
  size_t ending_ = 0;
  ChooseConnectionToEnd chooseToEnd_;
  // Worker thread only.
  bool acceptPending_ = false;
  size_t refusedSinceReport_ = 0;
  bool reportedRefusal_ = false;
  std::chrono::steady_clock::time_point lastRefusalReport_{};
  size_t endedSinceReport_ = 0;
  bool reportedEnded_ = false;
  std::chrono::steady_clock::time_point lastEndedReport_{};
};

}  // namespace basis::net

#undef BASIS_TCP_ACCEPTOR_LOG
