#include "p2p/ServiceScheduler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <memory>

namespace p2p {

ServiceScheduler::ServiceScheduler(boost::asio::io_context& ioContext) : ioContext_(&ioContext) {}

ServiceScheduler::ServiceScheduler(basis::net::UDPService* service)
    : ioContext_(&service->ioContext()), service_(service) {}

void ServiceScheduler::schedule(std::function<void()> call, std::chrono::microseconds delay) {
  if (delay.count() <= 0) {
    // Posted calls run in the order they were posted.
    boost::asio::post(*ioContext_, std::move(call));
    return;
  }
  using Clock = std::chrono::steady_clock;
  constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
  const std::chrono::nanoseconds wait(delay.count() > kMaxNanos / 1000 ? kMaxNanos
                                                                       : delay.count() * 1000);
  const Clock::time_point start = Clock::now();
  Clock::time_point expiry =
      wait > Clock::time_point::max() - start ? Clock::time_point::max() : start + wait;
  // An expiry within two ticks of the clock's end stays where it is: it never
  // falls due anyway, and the grid instant after it is past the clock's range.
  const Clock::duration tick = service_ ? Clock::duration(service_->tick()) : Clock::duration(0);
  if (tick.count() > 0 && expiry < Clock::time_point::max() - 2 * tick) {
    // Timers that share a grid instant run longest delay first (a
    // nanosecond earlier per millisecond of delay, less than a microsecond
    // in all, after the service's drains): the short periodic ones, the
    // pacer's send above all, then send what the longer ones (the
    // packetizer's flush) have just produced, in the same wake-up.
    const int64_t lead = std::min<int64_t>(delay.count() / 1000, 999);
    expiry = service_->alignToTick(expiry) - std::chrono::nanoseconds(lead);
  }

  auto timer = std::make_shared<boost::asio::steady_timer>(*ioContext_);
  timer->expires_at(expiry);
  timer->async_wait([timer, call = std::move(call)](const boost::system::error_code& error) {
    if (!error) call();
  });
}

}  // namespace p2p
