#pragma once
// The scheduler of a Peer hosted on a UDP service: every call runs on the
// service's I/O thread, the thread that also delivers the Peer's datagrams.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "basis/net/UDPService.h"
#include "p2p/Scheduler.h"

namespace p2p {

class ServiceScheduler : public Scheduler {
 public:
  // `ioContext` must outlive every scheduling call. Calls still pending when
  // the context is destroyed are destroyed without running.
  explicit ServiceScheduler(boost::asio::io_context& ioContext);
  // Runs the calls on `service`'s thread; `service` must outlive every
  // scheduling call. When the service runs on a tick, every timer falls on
  // its grid (below).
  explicit ServiceScheduler(basis::net::UDPService* service);

  // Delay 0 or less: posted to the context (first-in first-out). Otherwise a
  // steady timer that expires at now + delay (saturating) runs the call;
  // a cancelled wait drops it uncalled. On a service with a tick the expiry
  // is the grid instant nearest now + delay: up to half a tick early or
  // late (and less than a microsecond earlier, so that the timers sharing
  // an instant run longest delay first), so that the timers share their
  // wake-ups with each other and with the service's drains. A periodic timer that schedules its next run from
  // its run keeps its period exactly when the period is a whole number of
  // ticks and its runs start less than half a tick late.
  void schedule(std::function<void()> call, std::chrono::microseconds delay) override;

 private:
  boost::asio::io_context* ioContext_;
  const basis::net::UDPService* service_ = nullptr;
};

}  // namespace p2p
