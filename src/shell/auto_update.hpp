#pragma once
// The update check and the installer download.
//
// Once per run the session thread asks the asset server for the update
// manifest (update_manifest.hpp). When it offers a version newer than the
// running one, the installer is downloaded into `data_dir`, checked through
// update_platform_api::verify_open_installer, and only then is the empty
// marker written beside it; the next start installs it (update_platform.hpp).
//
// The download holds the installation's "update.lock" (installation_lock.hpp)
// from its start to its end, so no two instances download at once; when
// another holds it, nothing is downloaded this run. It writes a new file: the
// old installer (or whatever stands at its name, a link included) is removed
// and the file is created anew, never opened through a link, and the check
// reads that very file through the descriptor the download wrote. The marker
// is made anew the same way.
//
// Both requests are HTTPS GETs over Boost.Asio SSL streams with the server's
// certificate and host name verified. Every step runs on the given I/O
// context; the connection objects keep themselves alive through their pending
// handlers and never throw out of one. The reply is read by Boost.Beast's
// HTTP/1 parser (update_reply.hpp); its body counts as complete only when the
// server then ends the TLS session cleanly. A transfer that waits
// `stall_timeout` for its status line, for the rest of its header or for a
// byte of its body is abandoned, and bodies have size limits.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "installation_lock.hpp"
#include "update_reply.hpp"
#include "varno/platform_api.hpp"

class analytics_api;

// File names inside the data folder.
extern const char* const installer_file_name;      // "varno_installer.run"
extern const char* const update_marker_file_name;  // "autoupdate.tmp"

// Name of every update analytics event; the actions follow.
extern const char* const update_event_name;              // "r2erude_client"
extern const char* const update_event_check_error;       // "autoupdate.check_for_update.error"
extern const char* const update_event_download_started;  // "autoupdate.check_for_update.downloaded"
extern const char* const update_event_download_error;    // "autoupdate.download_update.error"
extern const char* const update_event_installer_verified;  // "autoupdate.download_update.verified"

// Where the update check sends its analytics events (always with an empty
// label). Called on the I/O context's thread.
class update_events {
 public:
  virtual void send_event(const std::string& name, const std::string& action,
                          const std::string& label_key, const std::string& label_value) = 0;

 protected:
  ~update_events() = default;
};

// Forwards the update events to the application's analytics facade (which
// drops them unless sending is on). `analytics` may be null and must
// otherwise outlive this object.
class analytics_update_events final : public update_events {
 public:
  explicit analytics_update_events(analytics_api* analytics) : analytics_(analytics) {}
  void send_event(const std::string& name, const std::string& action, const std::string& label_key,
                  const std::string& label_value) override;

 private:
  analytics_api* analytics_;
};

// The largest installer downloaded, and started.
constexpr uint64_t default_max_installer_bytes = uint64_t{512} << 20;

struct update_options {
  std::string update_url;     // the manifest, "https://host[:port]/path"
  std::string installer_url;  // the installer
  std::string data_dir;       // folder of the installer and the marker
  // PEM file of the roots that may sign the server's certificate; empty: the
  // system's default roots.
  std::string server_ca_file;
  std::string running_version;
  uint64_t max_installer_bytes = default_max_installer_bytes;
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};

  // The deployment's URLs, the running version and the limits above, with
  // `data_dir` as given.
  static update_options defaults(const std::string& data_dir);

  std::string installer_path() const;
  std::string marker_path() const;
};

// Splits "scheme://host/path" into host (with any ":port") and path (from the
// first "/" after the host). Leaves both unchanged when there is no "://" or
// no "/" after the host.
void split_url(const std::string& url, std::string& host, std::string& path);

// A one-shot HTTPS GET. The subclass supplies the URL and consumes the body
// through handle_read_content, which is called after every read of the body
// with its result: success (more may follow), end of stream (the reply is
// complete and the server closed the TLS session cleanly), or any other error
// (the transfer failed: a TLS session ending without close_notify, a body
// shorter than its declared length, bytes after the reply's end, a header
// that does not parse, or a body beyond the kind's limit are among these).
// The body bytes received so far are in `response_`; the subclass consumes
// them.
class http_connection : public std::enable_shared_from_this<http_connection> {
 public:
  virtual ~http_connection();
  http_connection(const http_connection&) = delete;
  http_connection& operator=(const http_connection&) = delete;

  virtual void handle_read_content(const boost::system::error_code& error) = 0;
  virtual void parse_url(std::string& host, std::string& path) = 0;
  virtual void write_request() = 0;
  virtual void start() = 0;

  // Keeps `object` alive as long as this connection (and the download it
  // starts) lives: the owner of an events sink made for this check.
  void hold(std::shared_ptr<void> object) { held_ = std::move(object); }

 protected:
  // A body longer than `body_limit` bytes (declared or received) fails with
  // `body_too_long`.
  http_connection(boost::asio::io_context& io, const update_options& options, uint64_t body_limit,
                  boost::system::error_code body_too_long);

  // write_request, parse_url, then resolve the host.
  void begin();
  // Ends the transfer: stops the stall timer and closes the socket.
  void finish();
  // Writes the request lines shared by both kinds; `extra_headers` go after
  // "Accept".
  void write_request_lines(const std::string& extra_headers);

  boost::asio::io_context& io_;
  update_options options_;
  boost::asio::streambuf request_;
  boost::asio::streambuf response_;  // body bytes not yet consumed
  std::shared_ptr<void> held_;

 private:
  void handle_resolve(const boost::system::error_code& error,
                      boost::asio::ip::tcp::resolver::results_type results);
  void connect_next();
  void handle_connect(const boost::system::error_code& error);
  void handle_handshake(const boost::system::error_code& error);
  void handle_write_request(const boost::system::error_code& error);
  void read_reply();
  void handle_read_reply(const boost::system::error_code& error, std::size_t bytes);
  // Hands a read's result to handle_read_content; reads on after a success.
  void deliver(const boost::system::error_code& result);
  void note_progress();
  void arm_stall_timer();
  boost::system::error_code stall_aware(const boost::system::error_code& error) const;

  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ssl::context tls_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::asio::steady_timer stall_timer_;
  boost::asio::ip::tcp::resolver::results_type endpoints_;
  boost::asio::ip::tcp::resolver::results_type::const_iterator next_endpoint_;
  boost::beast::flat_buffer reply_bytes_;  // read, not yet parsed
  update_reply_parser reply_;              // appends the body to response_
  std::chrono::steady_clock::time_point last_progress_;
  bool finished_ = false;
  bool stalled_ = false;
};

class check_for_update : public http_connection {
 public:
  check_for_update(boost::asio::io_context& io, update_platform_api* platform,
                   update_events* events, const update_options& options);
  void handle_read_content(const boost::system::error_code& error) override;
  void parse_url(std::string& host, std::string& path) override;
  void write_request() override;
  void start() override;

 private:
  void on_manifest_complete();
  void report_error(const boost::system::error_code& error);

  update_platform_api* platform_;
  update_events* events_;
  std::string m_jsonAttributes;  // the manifest received so far
};

class download_update : public http_connection {
 public:
  download_update(boost::asio::io_context& io, update_platform_api* platform, update_events* events,
                  const update_options& options);
  ~download_update() override;
  void handle_read_content(const boost::system::error_code& error) override;
  void parse_url(std::string& host, std::string& path) override;
  void write_request() override;
  void start() override;

 private:
  friend void open_installer_file(const std::shared_ptr<download_update>& download);
  bool write_buffered();
  void close_file();
  void report_error(const boost::system::error_code& error);

  update_platform_api* platform_;
  update_events* events_;
  // The installer being written (made by open_installer_file), and the
  // installation's update lock, held from then until this download ends.
  int fd_ = -1;
  file_lock update_lock_;
};

// Makes a check for the manifest at options.update_url and starts it. The
// pointers must outlive the I/O context's run.
void start_update_check(boost::asio::io_context& io, update_platform_api* platform,
                        update_events* events, const update_options& options);
// The same, reporting its events to the analytics facade.
void start_update_check(boost::asio::io_context& io, update_platform_api* platform,
                        analytics_api* analytics, const update_options& options);
std::shared_ptr<check_for_update> make_check_for_update(boost::asio::io_context& io,
                                                        update_platform_api* platform,
                                                        update_events* events,
                                                        const update_options& options);
std::shared_ptr<download_update> make_download_update(boost::asio::io_context& io,
                                                      update_platform_api* platform,
                                                      update_events* events,
                                                      const update_options& options);
// Takes the update lock, makes the installer file in the data folder anew
// (see above) and, when both worked, starts the download.
void open_installer_file(const std::shared_ptr<download_update>& download);
