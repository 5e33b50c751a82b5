#include "p2p/PortForwarder.h"

#include <chrono>
#include <exception>
#include <vector>

#include "basis/Time.h"
#include "basis/log/Log.h"
#include "p2p/ThreadId.h"

namespace {
constexpr const char* kDescription = "Korvane Live";
constexpr int kCandidates = 30;
constexpr int kRetries = 5;
constexpr int kConflictInMappingEntry = 718;
constexpr int kNoSuchEntryInArray = 714;
}  // namespace

using p2p::CurrentThreadNumber;
using p2p::UpnpGatewayInfo;

PortForwarder::PortForwarder(const std::string& protocol, int64_t refreshPeriodMs)
    : PortForwarder(protocol, refreshPeriodMs, p2p::MakeMiniUpnpClient()) {}

PortForwarder::PortForwarder(const std::string& protocol, int64_t refreshPeriodMs,
                             std::shared_ptr<p2p::UpnpClientInterface> client)
    : work_(io_.get_executor()),
      refreshTimer_(io_),
      protocol_(protocol),
      refreshPeriodMs_(refreshPeriodMs),
      client_(std::move(client)) {
  random_.seed(static_cast<uint32_t>(basis::PerformanceCounterNanos()));
  armRefreshTimer();
  worker_ = std::thread([this] { workerMain(); });
}

PortForwarder::~PortForwarder() { stop(); }

void PortForwarder::workerMain() {
  BASIS_LOG(basis::log::kInfo, "starting port forwarder worker thread ({})", CurrentThreadNumber());
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      BASIS_LOGF(basis::log::kError, "exception in port forwarder worker thread: %s", e.what());
    } catch (...) {
      BASIS_LOG(basis::log::kError, "unknown exception in port forwarder worker thread");
    }
  }
  BASIS_LOG(basis::log::kInfo, "exiting port forwarder worker thread ({})", CurrentThreadNumber());
}

void PortForwarder::armRefreshTimer() {
  refreshTimer_.expires_after(std::chrono::milliseconds(refreshPeriodMs_));
  refreshTimer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) refreshJob();
  });
}

void PortForwarder::addPort(uint16_t localPort, uint16_t externalPort, Completion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  boost::asio::post(io_, [this, localPort, externalPort, completion = std::move(completion)] {
    addJob(localPort, externalPort == 0 ? localPort : externalPort, completion);
  });
}

void PortForwarder::removePort(uint16_t localPort, Completion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  boost::asio::post(io_, [this, localPort, completion = std::move(completion)] {
    removeJob(localPort, completion);
  });
}

uint16_t PortForwarder::externalPortOf(uint16_t localPort) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = mappings_.find(localPort);
  return it == mappings_.end() ? 0 : it->second;
}

bool PortForwarder::isTaken(const UpnpGatewayInfo& gateway, uint16_t externalPort) {
  p2p::UpnpMappingEntry entry;
  if (client_->getSpecificPortMappingEntry(gateway, std::to_string(externalPort), protocol_,
                                           &entry) != 0)
    return false;
  return !entry.internalClient.empty() && !entry.internalPort.empty() && entry.internalPort != "0";
}

int PortForwarder::map(const UpnpGatewayInfo& gateway, uint16_t externalPort, uint16_t localPort) {
  return client_->addPortMapping(gateway, std::to_string(externalPort), std::to_string(localPort),
                                 gateway.lanAddress, kDescription, protocol_);
}

bool PortForwarder::backOff(std::unique_lock<std::mutex>& lock) {
  std::uniform_int_distribution<int> delay(250, 500);
  auto wait = std::chrono::milliseconds(delay(random_));
  wake_.wait_for(lock, wait, [this] { return stopping_; });
  return !stopping_;
}

void PortForwarder::addJob(uint16_t localPort, uint16_t externalPort,
                           const Completion& completion) {
  UpnpGatewayInfo gateway;
  if (!client_->discover(&gateway)) {
    BASIS_LOG(basis::log::kWarning, "no upnp device found");
    if (completion) completion(false);
    return;
  }
  for (int i = 0; i < kCandidates; ++i) {
    // Candidates wrap around past 65535 to 0, 1, 2...
    const uint16_t candidate = static_cast<uint16_t>(externalPort + i);
    if (isTaken(gateway, candidate)) continue;
    for (int retry = 0;; ++retry) {
      const int result = map(gateway, candidate, localPort);
      if (result == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        mappings_[localPort] = candidate;
        BASIS_LOGF(basis::log::kInfo, "successfully mapped port - local: %hu, external: %hu",
                   localPort, candidate);
        if (completion) completion(true);
        return;
      }
      if (result == kConflictInMappingEntry) break;
      if (retry == kRetries) {
        BASIS_LOGF(basis::log::kError, "failed adding mapping port %hu - last error: %d", localPort,
                   result);
        BASIS_LOGF(basis::log::kError, "unable to forward port - error %d", result);
        if (completion) completion(false);
        return;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (!backOff(lock)) return;  // stopped: the completion is not called
    }
  }
  BASIS_LOG(basis::log::kError, "unable to find valid upnp port for mapping");
  if (completion) completion(false);
}

void PortForwarder::refreshJob() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return;
  BASIS_LOG(basis::log::kDebug, "refreshing port mappings ({})", CurrentThreadNumber());
  if (mappings_.empty()) BASIS_LOG(basis::log::kDebug, "no upnp mapping");
  UpnpGatewayInfo gateway;
  if (!client_->discover(&gateway)) {
    BASIS_LOG(basis::log::kDebug, "no upnp device found");
  } else {
    const std::vector<std::pair<uint16_t, uint16_t>> entries(mappings_.begin(), mappings_.end());
    for (const auto& [localPort, externalPort] : entries) {
      auto live = mappings_.find(localPort);
      if (live == mappings_.end() || live->second != externalPort) continue;
      if (isTaken(gateway, externalPort)) {
        BASIS_LOGF(basis::log::kInfo, "not refreshing port %hu", localPort);
        continue;
      }
      BASIS_LOGF(basis::log::kInfo, "refreshing port %hu", localPort);
      for (int retry = 0;; ++retry) {
        const int result = map(gateway, externalPort, localPort);
        if (result == 0) {
          BASIS_LOGF(basis::log::kInfo, "succesfully refreshed port %hu", localPort);
          break;
        }
        if (retry == kRetries) {
          BASIS_LOGF(basis::log::kError, "failed refreshing port %hu - last error: %d", localPort,
                     result);
          mappings_.erase(localPort);
          break;
        }
        if (!backOff(lock)) return;  // stopped: the timer is not armed again
      }
    }
  }
  if (!stopping_) armRefreshTimer();
}

void PortForwarder::removeJob(uint16_t localPort, const Completion& completion) {
  bool result = false;
  bool known;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    known = mappings_.count(localPort) != 0;
  }
  UpnpGatewayInfo gateway;
  if (!known) {
    BASIS_LOGF(basis::log::kWarning, "trying to remove unmapped local port %hu", localPort);
  } else if (!client_->discover(&gateway)) {
    BASIS_LOG(basis::log::kWarning, "no upnp device found");
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mappings_.find(localPort);
    if (it != mappings_.end()) {
      const int code = client_->deletePortMapping(gateway, std::to_string(it->second), protocol_);
      if (code == 0 || code == kNoSuchEntryInArray) {
        BASIS_LOG(basis::log::kDebug, "removing mapping for local port {}. Thread: ({})", localPort,
                  CurrentThreadNumber());
        mappings_.erase(it);
        result = true;
      } else {
        BASIS_LOGF(basis::log::kError, "error removing mapping for local port %hu - error %d",
                   localPort, code);
      }
    }
  }
  if (completion) completion(result);
}

bool PortForwarder::removeAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mappings_.empty()) {
      BASIS_LOG(basis::log::kDebug, "no upnp mapping to remove");
      return true;
    }
  }
  UpnpGatewayInfo gateway;
  if (!client_->discover(&gateway)) {
    BASIS_LOG(basis::log::kWarning, "no upnp device found");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  bool all = true;
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    const int code = client_->deletePortMapping(gateway, std::to_string(it->second), protocol_);
    if (code == 0 || code == kNoSuchEntryInArray) {
      it = mappings_.erase(it);
    } else {
      BASIS_LOGF(basis::log::kError,
                 "error removing mapping for local port %hu / external port %hu - error %d",
                 it->first, it->second, code);
      all = false;
      ++it;
    }
  }
  return all;
}

bool PortForwarder::stop() {
  BASIS_LOG(basis::log::kInfo, "PortForwarder::stop() called ({})", CurrentThreadNumber());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    io_.stop();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  return removeAll();
}
