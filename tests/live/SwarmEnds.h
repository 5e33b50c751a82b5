#pragma once
// Fakes for the tests of the transmitter's and the viewer's ends of a swarm:
// a scheduler whose tasks run only when the test says so, a recorder of the
// transmitter notifications, a recording listener, and subclasses of the two
// ends that record every peer wrapper they build (and may hold a build up).
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basis/notification/NotificationCenter.h"
#include "basis/task/TaskScheduler.h"
#include "live/transmission/P2PTransmitter.h"
#include "live/viewer/PeerSource.h"
#include "p2p/PeerWrapper.h"

namespace live::test {

// The peer network of these tests: the announcement group 239.255.123.100:61616 (inside the
// test's private network where a peer engine opens it), peer ports `first`..`last`, the
// announcement socket on or off (the transmitter opens it anyway).
inline PeerNetworkConfig TestPeerNetwork(uint16_t first = 31400, uint16_t last = 31500,
                                         bool multicast = true) {
  PeerNetworkConfig config;
  config.multicastGroup = "239.255.123.100";
  config.multicastPort = 61616;
  config.firstPort = first;
  config.lastPort = last;
  config.multicastEnabled = multicast;
  return config;
}

// Keeps every task until `runAll`, which runs the ones due up to then in due
// order (tasks scheduled while it runs wait for the next call).
class ManualTaskScheduler : public basis::AbstractTaskScheduler {
 public:
  void schedule(std::unique_ptr<Task> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Returns how many tasks ran (cancelled ones included: they do nothing).
  size_t runAll() {
    std::vector<std::unique_ptr<Task>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due.swap(tasks_);
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->due < b->due; });
    for (auto& task : due) task->run();
    return due.size();
  }
  size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  // The due times of the tasks waiting.
  std::vector<int64_t> dueTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> out;
    for (const auto& t : tasks_) out.push_back(t->due);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Task>> tasks_;
};

// The transmitter notifications in the order they were posted.
class NotificationLog {
 public:
  explicit NotificationLog(basis::NotificationCenter& center)
      : started_(center.addObserver<transmission::Transmitter::StartedNotification>(
            [this] { add("Started"); })),
        ended_(center.addObserver<transmission::Transmitter::EndedNotification>(
            [this] { add("Ended"); })),
        abort_(center.addObserver<transmission::Transmitter::RemoteAbortNotification>(
            [this] { add("RemoteAbort"); })) {}

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(names_);
    return out;
  }

 private:
  void add(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }

  std::mutex mutex_;
  std::vector<std::string> names_;
  std::shared_ptr<basis::AbstractObserver> started_, ended_, abort_;
};

class RecordingListener : public viewer::PeerSourceListener {
 public:
  void keyIdReceived(const std::string& keyId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    keyIds.push_back(keyId);
  }
  void firstFrameReceived(int64_t delayNanos) override {
    std::lock_guard<std::mutex> lock(mutex_);
    firstFrameDelays.push_back(delayNanos);
  }
  size_t firstFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstFrameDelays.size();
  }

  std::mutex mutex_;
  std::vector<std::string> keyIds;
  std::vector<int64_t> firstFrameDelays;
};

// What one build of a peer wrapper was asked for.
struct WrapperRequest {
  std::shared_ptr<p2p::PeerDelegate> delegate;
  boost::asio::ip::udp::endpoint tracker;
  uint16_t firstPort = 0;
  uint16_t lastPort = 0;
  bool nat64 = false;
};

// Records every build; while `hold` is set a build waits for `release`
// (so a test can act while the owner holds its lock around the build).
class WrapperRecorder {
 public:
  void record(const WrapperRequest& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    --inside_;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void waitUntilInside() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return inside_ > 0; });
  }
  std::vector<WrapperRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WrapperRequest> requests_;
  bool hold_ = false;
  int inside_ = 0;
};

class WatchedTransmitter : public transmission::P2PTransmitter {
 public:
  using P2PTransmitter::P2PTransmitter;
  WrapperRecorder wrappers;

 protected:
  std::unique_ptr<PeerWrapper> createPeerWrapper(basis::net::UDPService* service,
                                                 std::shared_ptr<p2p::PeerDelegate> delegate,
                                                 const boost::asio::ip::udp::endpoint& tracker,
                                                 uint16_t firstPort, uint16_t lastPort) override {
    wrappers.record({delegate, tracker, firstPort, lastPort, false});
    return P2PTransmitter::createPeerWrapper(service, std::move(delegate), tracker, firstPort,
                                             lastPort);
  }
};

// A peer source on a host whose default routes give the two addresses set
// here. With `buildWrappers` false no wrapper is built (start then fails
// with "unable to create peer"); NAT64 is never really used: the wrapper is
// built without it, so that no test depends on the network's NAT64 prefix.
class WatchedPeerSource : public viewer::PeerSource {
 public:
  using PeerSource::PeerSource;
  WrapperRecorder wrappers;
  boost::asio::ip::address ipv4Route = boost::asio::ip::make_address("192.0.2.10");
  boost::asio::ip::address ipv6Route = boost::asio::ip::make_address("::1");
  bool buildWrappers = true;

 protected:
  boost::asio::ip::address outboundAddress(bool ipv6) override {
    return ipv6 ? ipv6Route : ipv4Route;
  }
  std::unique_ptr<PeerWrapper> createPeerWrapper(basis::net::UDPService* service,
                                                 std::shared_ptr<p2p::PeerDelegate> delegate,
                                                 const boost::asio::ip::udp::endpoint& tracker,
                                                 uint16_t firstPort, uint16_t lastPort,
                                                 bool nat64) override {
    wrappers.record({delegate, tracker, firstPort, lastPort, nat64});
    if (!buildWrappers) return nullptr;
    return PeerSource::createPeerWrapper(service, std::move(delegate), tracker, firstPort, lastPort,
                                         false);
  }
};

}  // namespace live::test
