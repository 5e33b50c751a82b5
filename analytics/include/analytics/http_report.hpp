#pragma once
// The report sender: each `send` starts one submitter (one TCP connection,
// one HTTP/1.0 POST, status line only) and keeps it in the in-flight list
// until it finishes. Nothing is queued, retried or reported back; outcomes
// are logged by the submitter.
//
// Threads: `send` runs on the event's thread, all completions and `remove` on
// the thread running the io context. Lock order: a caller's lock, then the
// report's. Destroy the report only while no thread runs the io context's
// completions (after it stopped, or on its own thread); submitters still in
// flight are then released silently.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "analytics/http_report_payload.hpp"
#include "analytics/liveanalytics.hpp"
#include "analytics/resolver.hpp"

using http_report_options = deruvir::submitter_options;

class http_report : public std::enable_shared_from_this<http_report>,
                    public deruvir::submitter_collection {
 public:
  // The only way to make a report. `resolver` is kept, never called, and
  // must outlive the report; `io` must outlive it too.
  static std::shared_ptr<http_report> create(boost::asio::io_context& io,
                                             deruvir::resolver_interface& resolver,
                                             http_report_options options = {});
  ~http_report() override;

  http_report(const http_report&) = delete;
  http_report& operator=(const http_report&) = delete;

  // Starts one submission for `payload`, which is borrowed for the call only.
  // Throws std::length_error("list too long") when the in-flight list is full.
  // A payload that declines to start its submitter leaves nothing in flight.
  void send(http_report_payload& payload);
  bool remove(deruvir::report_submitter* submitter) override;

  std::size_t in_flight() const;
  const http_report_options& options() const { return options_; }
  deruvir::resolver_interface& resolver() { return resolver_; }

 protected:
  http_report(boost::asio::io_context& io, deruvir::resolver_interface& resolver,
              http_report_options options);

 private:
  boost::asio::io_context& io_;
  deruvir::resolver_interface& resolver_;
  const http_report_options options_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<deruvir::report_submitter>> in_flight_;
};
