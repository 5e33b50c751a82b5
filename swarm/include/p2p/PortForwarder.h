#pragma once
// Maps local ports on the local network's Internet gateway over UPnP, keeps
// the mappings alive and removes them again. One forwarder serves one
// protocol ("UDP" or "TCP").
//
// All gateway work runs on the forwarder's own worker thread, one job at a
// time in posting order; the public calls only post jobs. Each job discovers
// the gateway anew. Completions get true when the job did what was asked;
// an add job's success completion runs on the worker with the forwarder's
// mutex held, so a completion must not call back into the forwarder. `stop`
// must not be called from the worker thread (that is, from a completion).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>

#include "p2p/UpnpClient.h"

class PortForwarder {
 public:
  using Completion = std::function<void(bool)>;

  // Starts the worker thread and arms the refresh timer. The real gateway
  // client is used unless another is given.
  PortForwarder(const std::string& protocol, int64_t refreshPeriodMs);
  PortForwarder(const std::string& protocol, int64_t refreshPeriodMs,
                std::shared_ptr<p2p::UpnpClientInterface> client);
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // Maps `externalPort` (0: the local port's own number), or the next free
  // one of 30 candidates, to `localPort`; refreshed every period afterwards.
  void addPort(uint16_t localPort, uint16_t externalPort, Completion completion);
  void removePort(uint16_t localPort, Completion completion);
  // Ends the worker (a back-off wait ends at once; queued jobs never run),
  // then deletes every remembered mapping on the gateway. True when all
  // were deleted. May be called again; it retries what the gateway refused.
  bool stop();

  // The external port mapped for `localPort`, or 0. For tests and status.
  uint16_t externalPortOf(uint16_t localPort);

 private:
  void workerMain();
  void armRefreshTimer();
  void addJob(uint16_t localPort, uint16_t externalPort, const Completion& completion);
  void refreshJob();
  void removeJob(uint16_t localPort, const Completion& completion);
  bool removeAll();
  bool isTaken(const p2p::UpnpGatewayInfo& gateway, uint16_t externalPort);
  int map(const p2p::UpnpGatewayInfo& gateway, uint16_t externalPort, uint16_t localPort);
  // Waits a random 250 to 500 ms; returns false when stop woke it.
  bool backOff(std::unique_lock<std::mutex>& lock);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer refreshTimer_;
  std::thread worker_;
  std::string protocol_;
  int64_t refreshPeriodMs_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<uint16_t, uint16_t> mappings_;  // local port -> external port
  std::mutex mutex_;
  std::mt19937 random_;
  std::shared_ptr<p2p::UpnpClientInterface> client_;
};
