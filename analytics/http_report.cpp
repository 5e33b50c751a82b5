#include "analytics/http_report.hpp"

#include <stdexcept>

namespace {
// Gives std::make_shared access to the protected constructor.
struct http_report_shared : http_report {
  http_report_shared(boost::asio::io_context& io, deruvir::resolver_interface& resolver,
                     http_report_options options)
      : http_report(io, resolver, options) {}
};
}  // namespace

std::shared_ptr<http_report> http_report::create(boost::asio::io_context& io,
                                                 deruvir::resolver_interface& resolver,
                                                 http_report_options options) {
  return std::make_shared<http_report_shared>(io, resolver, options);
}

http_report::http_report(boost::asio::io_context& io, deruvir::resolver_interface& resolver,
                         http_report_options options)
    : io_(io), resolver_(resolver), options_(options) {}

http_report::~http_report() {
  // Submitters still in flight close their sockets now; their pending
  // completions, should they ever run, do nothing.
  for (const auto& submitter : in_flight_) submitter->abandon();
}

void http_report::send(http_report_payload& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_.size() >= in_flight_.max_size()) throw std::length_error("list too long");
  auto submitter = std::make_shared<deruvir::report_submitter>(io_, this, options_);
  in_flight_.push_back(submitter);
  try {
    payload.send_request(submitter);
  } catch (...) {
    // A submitter already started stays in flight and ends as usual.
    if (!submitter->started()) in_flight_.pop_back();
    throw;
  }
  // A payload that could not be sent did not start its submitter.
  if (!submitter->started()) in_flight_.pop_back();
}

bool http_report::remove(deruvir::report_submitter* submitter) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto before = in_flight_.size();
  in_flight_.remove_if([submitter](const auto& entry) { return entry.get() == submitter; });
  return in_flight_.size() < before;
}

std::size_t http_report::in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_.size();
}
