#pragma once
// The name-service hook a report is created with. The report keeps the
// reference and never calls it: report submitters resolve their hosts with
// their own Boost.Asio resolvers. The owner must keep the object alive for as
// long as the report.
#include <boost/asio/io_context.hpp>

namespace deruvir {

class resolver_interface {
 public:
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void flush() = 0;

 protected:
  // Not owned through this interface.
  ~resolver_interface() = default;
};

// The system resolver: holds the io context only; every operation does nothing.
class resolver_live final : public resolver_interface {
 public:
  explicit resolver_live(boost::asio::io_context& io) : io_(io) {}
  void start() override {}
  void stop() override {}
  void flush() override {}
  boost::asio::io_context& io_context() { return io_; }

 private:
  boost::asio::io_context& io_;
};

}  // namespace deruvir
