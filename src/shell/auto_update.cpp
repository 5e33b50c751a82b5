#include "auto_update.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ostream>
#include <utility>

#include "basis/log/Log.h"
#include "basis/net/Socket.h"
#include "installer_file.hpp"
#include "update_manifest.hpp"
#include "update_version.hpp"
#include "varno/analytics_api.hpp"
#include "varno/global_defaults.hpp"

const char* const installer_file_name = "varno_installer.run";
const char* const update_marker_file_name = "autoupdate.tmp";
const char* const update_event_name = "r2erude_client";
const char* const update_event_check_error = "autoupdate.check_for_update.error";
const char* const update_event_download_started = "autoupdate.check_for_update.downloaded";
const char* const update_event_download_error = "autoupdate.download_update.error";
const char* const update_event_installer_verified = "autoupdate.download_update.verified";

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace beast_http = boost::beast::http;

// Bytes asked of the TLS stream per read: one full TLS record.
constexpr std::size_t auto_update_read_size = 16 * 1024;

// "name:port", "name", "[v6]:port" or "[v6]" into the name to resolve and
// verify, and the service ("https" when no port is given).
void auto_update_split_host(const std::string& host, std::string& name, std::string& service) {
  service = "https";
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    name = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
      service = host.substr(close + 2);
    return;
  }
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(':') == colon) {
    name = host.substr(0, colon);
    service = host.substr(colon + 1);
  } else {
    name = host;
  }
}

// A client context: any TLS version the library allows, no compression, the
// server's certificate verified against `ca_file` (or the system's roots).
ssl::context auto_update_make_tls(const std::string& ca_file) {
  ssl::context tls(ssl::context::sslv23);
  error_code error;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                      ssl::context::no_sslv2 | ssl::context::no_sslv3,
                  error);
  tls.set_verify_mode(ssl::verify_peer, error);
  if (ca_file.empty())
    tls.set_default_verify_paths(error);
  else
    tls.load_verify_file(ca_file, error);
  if (error)
    BASIS_LOG(basis::log::kDebug, "update: cannot load the server roots \"{}\": {}", ca_file,
              error);
  return tls;
}

std::string auto_update_join(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

void analytics_update_events::send_event(const std::string& name, const std::string& action,
                                         const std::string& label_key,
                                         const std::string& label_value) {
  if (analytics_ != nullptr) analytics_->send_event(name, action, label_key, label_value);
}

update_options update_options::defaults(const std::string& data_dir) {
  update_options options;
  options.update_url = default_update_url;
  options.installer_url = default_installer_url;
  options.data_dir = data_dir;
  options.running_version = current_product_version;
  return options;
}

std::string update_options::installer_path() const {
  return auto_update_join(data_dir, installer_file_name);
}
std::string update_options::marker_path() const {
  return auto_update_join(data_dir, update_marker_file_name);
}

void split_url(const std::string& url, std::string& host, std::string& path) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon + 1, 2, "//") != 0) return;
  const auto host_begin = colon + 3;
  const auto slash = url.find('/', host_begin);
  if (slash == std::string::npos) return;
  host = url.substr(host_begin, slash - host_begin);
  path = url.substr(slash);
}

// --- http_connection -------------------------------------------------------

http_connection::http_connection(asio::io_context& io, const update_options& options,
                                 uint64_t body_limit, error_code body_too_long)
    : io_(io),
      options_(options),
      resolver_(io),
      tls_(auto_update_make_tls(options.server_ca_file)),
      stream_(io, tls_),
      stall_timer_(io),
      reply_bytes_(update_reply_buffer_limit),
      reply_(body_limit, body_too_long, response_) {}

http_connection::~http_connection() = default;

void http_connection::write_request_lines(const std::string& extra_headers) {
  std::string host, path;
  parse_url(host, path);
  std::ostream out(&request_);
  out << "GET " << path << " HTTP/1.0\r\n";
  out << "Host: " << host << "\r\n";
  out << "Accept: */*\r\n";
  out << extra_headers;
  out << "User-Agent: varno_protocol/user-agent\r\n";
  out << "Connection: close\r\n\r\n";
}

void http_connection::begin() {
  note_progress();
  arm_stall_timer();
  write_request();
  std::string host, path;
  parse_url(host, path);
  std::string name, service;
  auto_update_split_host(host, name, service);
  resolver_.async_resolve(
      name, service, tcp::resolver::address_configured,
      [self = shared_from_this()](const error_code& error, tcp::resolver::results_type results) {
        self->handle_resolve(error, std::move(results));
      });
}

void http_connection::finish() {
  finished_ = true;
  stall_timer_.cancel();
  error_code ignored;
  stream_.lowest_layer().close(ignored);
}

void http_connection::note_progress() { last_progress_ = std::chrono::steady_clock::now(); }

void http_connection::arm_stall_timer() {
  stall_timer_.expires_at(last_progress_ + options_.stall_timeout);
  stall_timer_.async_wait([self = shared_from_this()](const error_code& error) {
    if (error == asio::error::operation_aborted || self->finished_) return;
    if (std::chrono::steady_clock::now() < self->last_progress_ + self->options_.stall_timeout) {
      self->arm_stall_timer();
      return;
    }
    self->stalled_ = true;
    error_code ignored;
    self->resolver_.cancel();
    self->stream_.lowest_layer().close(ignored);
  });
}

error_code http_connection::stall_aware(const error_code& error) const {
  if (stalled_ && error)
    return boost::system::errc::make_error_code(boost::system::errc::timed_out);
  return error;
}

void http_connection::handle_resolve(const error_code& error, tcp::resolver::results_type results) {
  if (error || stalled_) {
    finish();
    return;
  }
  note_progress();
  endpoints_ = std::move(results);
  next_endpoint_ = endpoints_.begin();
  connect_next();
}

void http_connection::connect_next() {
  if (next_endpoint_ == endpoints_.end() || stalled_) {
    finish();
    return;
  }
  const tcp::endpoint endpoint = *next_endpoint_++;
  error_code ignored;
  stream_.lowest_layer().close(ignored);
  // Opened here rather than by the connect, so that it is close-on-exec.
  error_code open_error;
  stream_.lowest_layer().open(endpoint.protocol(), open_error);
  if (open_error) {
    connect_next();
    return;
  }
  basis::net::SetCloseOnExec(stream_.lowest_layer().native_handle());
  stream_.lowest_layer().async_connect(
      endpoint, [self = shared_from_this()](const error_code& e) { self->handle_connect(e); });
}

void http_connection::handle_connect(const error_code& error) {
  if (stalled_) {
    finish();
    return;
  }
  if (error) {
    connect_next();
    return;
  }
  note_progress();
  std::string host, path;
  parse_url(host, path);
  std::string name, service;
  auto_update_split_host(host, name, service);

  // The peer must present a certificate for the host we asked for: its name,
  // or its address when the URL names an address.
  SSL* ssl = stream_.native_handle();
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
  error_code not_address;
  asio::ip::make_address(name, not_address);
  bool configured;
  if (!not_address) {
    configured = X509_VERIFY_PARAM_set1_ip_asc(verify, name.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    configured = X509_VERIFY_PARAM_set1_host(verify, name.c_str(), name.size()) == 1 &&
                 SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  }
  if (!configured) {
    BASIS_LOG(basis::log::kDebug, "update: cannot set up the check of host \"{}\"", name);
    finish();
    return;
  }
  stream_.async_handshake(
      ssl::stream_base::client,
      [self = shared_from_this()](const error_code& e) { self->handle_handshake(e); });
}

void http_connection::handle_handshake(const error_code& error) {
  if (error || stalled_) {
    const long verify_result = SSL_get_verify_result(stream_.native_handle());
    BASIS_LOG(basis::log::kDebug, "handle_handshake error: {} (certificate: {})",
              stall_aware(error), X509_verify_cert_error_string(verify_result));
    // A server that fails the certificate check is reported like a failed
    // transfer, so that a forged or misconfigured server is visible.
    const error_code reported = stall_aware(error ? error : asio::error::operation_aborted);
    try {
      handle_read_content(reported);
    } catch (const std::exception& e) {
      BASIS_LOG(basis::log::kError, "exception in update handler: {}", e.what());
    }
    finish();
    return;
  }
  note_progress();
  asio::async_write(stream_, request_,
                    [self = shared_from_this()](const error_code& e, std::size_t) {
                      self->handle_write_request(e);
                    });
}

void http_connection::handle_write_request(const error_code& error) {
  if (error || stalled_) {
    finish();
    return;
  }
  note_progress();
  read_reply();
}

void http_connection::read_reply() {
  const std::size_t room = reply_bytes_.max_size() - reply_bytes_.size();
  if (room == 0) {
    // The parser bounds the header; only a chunk header or trailer that never
    // ends can fill the buffer.
    handle_read_reply(beast_http::error::buffer_overflow, 0);
    return;
  }
  stream_.async_read_some(reply_bytes_.prepare(std::min(room, auto_update_read_size)),
                          [self = shared_from_this()](const error_code& e, std::size_t bytes) {
                            self->handle_read_reply(e, bytes);
                          });
}

void http_connection::handle_read_reply(const error_code& read_error, std::size_t bytes) {
  reply_bytes_.commit(bytes);
  const bool had_status_line = reply_.status_line_done();
  const bool had_header = reply_.is_header_done();
  error_code error = read_error;
  if (bytes > 0) {
    const error_code parsed = reply_.feed(reply_bytes_);
    if (parsed)
      error = parsed;
    else if (reply_.is_done() && reply_bytes_.size() > 0)
      // The server answers one request and closes: nothing follows the reply.
      error = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }
  if (error == asio::error::eof) {
    const error_code ended = reply_.end_of_stream();
    if (ended) error = ended;
  }
  error = stall_aware(error);
  // The stall timer runs from step to step: the status line, the rest of the
  // header, then every read of the body.
  if (bytes > 0 && (had_header || reply_.status_line_done() != had_status_line ||
                    reply_.is_header_done() != had_header))
    note_progress();

  if (!reply_.status_line_done()) {
    if (!error) {
      read_reply();
      return;
    }
    if (update_reply_parser::is_status_line_error(error))
      BASIS_LOG(basis::log::kDebug, "handle_read_status_line: Invalid response");
    else
      BASIS_LOG(basis::log::kDebug, "handle_read_status_line error");
    finish();
    return;
  }
  if (reply_.status() != 200) {
    BASIS_LOG(basis::log::kDebug, "Response returned with status code: {}", reply_.status());
    finish();
    return;
  }
  if (!reply_.is_header_done()) {
    if (!error) {
      read_reply();
      return;
    }
    // A reply that fails in its header has no body: its failure ends the
    // transfer.
    response_.consume(response_.size());
  }
  deliver(error);
}

void http_connection::deliver(const error_code& result) {
  try {
    handle_read_content(result);
  } catch (const std::exception& e) {
    BASIS_LOG(basis::log::kError, "exception in update handler: {}", e.what());
    finish();
    return;
  }
  if (result || finished_)
    finish();
  else
    read_reply();
}

// --- check_for_update ------------------------------------------------------

check_for_update::check_for_update(asio::io_context& io, update_platform_api* platform,
                                   update_events* events, const update_options& options)
    : http_connection(io, options, max_manifest_bytes,
                      boost::system::errc::make_error_code(boost::system::errc::message_size)),
      platform_(platform),
      events_(events) {}

void check_for_update::parse_url(std::string& host, std::string& path) {
  split_url(options_.update_url, host, path);
}

void check_for_update::write_request() { write_request_lines(""); }

void check_for_update::start() { begin(); }

void check_for_update::report_error(const error_code& error) {
  BASIS_LOG(basis::log::kDebug, "check_for_update::handle_read_content Error: {}", error);
  if (events_ != nullptr) events_->send_event(update_event_name, update_event_check_error, "", "");
}

void check_for_update::handle_read_content(const error_code& error) {
  if (error && error != asio::error::eof) {
    report_error(error);
    return;
  }
  // The reply parser keeps the body within max_manifest_bytes.
  m_jsonAttributes.append(asio::buffers_begin(response_.data()),
                          asio::buffers_end(response_.data()));
  response_.consume(response_.size());
  if (!error) return;

  BASIS_LOG(basis::log::kDebug,
            "check_for_update::handle_read_content EOF. m_jsonAttributes.length(): {}",
            m_jsonAttributes.size());
  if (m_jsonAttributes.empty()) return;
  on_manifest_complete();
}

void check_for_update::on_manifest_complete() {
  update_manifest manifest;
  std::string why;
  if (!parse_update_manifest(m_jsonAttributes, manifest, why)) {
    BASIS_LOG(basis::log::kDebug, "check_for_update::handle_read_content invalid manifest: {}",
              why);
    if (events_ != nullptr)
      events_->send_event(update_event_name, update_event_check_error, "", "");
    return;
  }
  if (!manifest.update_offered || !is_newer_version(options_.running_version, manifest.new_version))
    return;
  auto download = make_download_update(io_, platform_, events_, options_);
  download->hold(held_);
  open_installer_file(download);
  if (events_ != nullptr)
    events_->send_event(update_event_name, update_event_download_started, "", "");
}

// --- download_update -------------------------------------------------------

download_update::download_update(asio::io_context& io, update_platform_api* platform,
                                 update_events* events, const update_options& options)
    : http_connection(io, options, options.max_installer_bytes,
                      boost::system::errc::make_error_code(boost::system::errc::file_too_large)),
      platform_(platform),
      events_(events) {}

void download_update::parse_url(std::string& host, std::string& path) {
  split_url(options_.installer_url, host, path);
}

// No Accept-Encoding: the body is stored exactly as received, so it must not
// arrive compressed.
void download_update::write_request() { write_request_lines(""); }

void download_update::start() { begin(); }

void download_update::report_error(const error_code& error) {
  BASIS_LOG(basis::log::kDebug, "download_update::handle_read_content Error: {}", error);
  if (events_ != nullptr)
    events_->send_event(update_event_name, update_event_download_error, "", "");
}

download_update::~download_update() { close_file(); }

void download_update::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The reply parser keeps the body within max_installer_bytes.
bool download_update::write_buffered() {
  bool written = true;
  for (const auto& buffer : response_.data())
    written = written && write_all(fd_, static_cast<const char*>(buffer.data()), buffer.size());
  response_.consume(response_.size());
  if (!written) report_error(boost::system::errc::make_error_code(boost::system::errc::io_error));
  return written;
}

void download_update::handle_read_content(const error_code& error) {
  if (error && error != asio::error::eof) {
    close_file();
    report_error(error);
    return;
  }
  if (!write_buffered()) {
    close_file();
    finish();
    return;
  }
  if (!error) return;

  if (::fsync(fd_) != 0) {
    close_file();
    report_error(boost::system::errc::make_error_code(boost::system::errc::io_error));
    return;
  }
  // The check reads the file this download wrote, through its descriptor:
  // whatever its name leads to by now is not what is checked.
  const bool verified =
      platform_ != nullptr && platform_->verify_open_installer(fd_, options_.installer_path());
  close_file();
  if (!verified) return;
  if (events_ != nullptr)
    events_->send_event(update_event_name, update_event_installer_verified, "", "");
  const int marker = create_new_file(options_.marker_path());
  if (marker < 0 || ::close(marker) != 0)
    BASIS_LOG(basis::log::kDebug, "download_update: cannot write \"{}\": {}",
              options_.marker_path(), std::strerror(errno));
}

// --- entry points ----------------------------------------------------------

std::shared_ptr<check_for_update> make_check_for_update(asio::io_context& io,
                                                        update_platform_api* platform,
                                                        update_events* events,
                                                        const update_options& options) {
  return std::make_shared<check_for_update>(io, platform, events, options);
}

std::shared_ptr<download_update> make_download_update(asio::io_context& io,
                                                      update_platform_api* platform,
                                                      update_events* events,
                                                      const update_options& options) {
  return std::make_shared<download_update>(io, platform, events, options);
}

void open_installer_file(const std::shared_ptr<download_update>& download) {
  const update_options& options = download->options_;
  download->update_lock_ = try_lock_update_download(options.data_dir);
  if (!download->update_lock_.is_open()) {
    BASIS_LOG(basis::log::kDebug,
              "download_update: another instance is downloading the update or installing it; "
              "nothing is downloaded now");
    return;
  }
  download->fd_ = create_new_file(options.installer_path());
  if (download->fd_ < 0) {
    BASIS_LOG(basis::log::kDebug, "download_update: cannot make \"{}\": {}",
              options.installer_path(), std::strerror(errno));
    download->update_lock_ = file_lock();
    return;
  }
  download->start();
}

void start_update_check(asio::io_context& io, update_platform_api* platform, update_events* events,
                        const update_options& options) {
  make_check_for_update(io, platform, events, options)->start();
}

void start_update_check(asio::io_context& io, update_platform_api* platform,
                        analytics_api* analytics, const update_options& options) {
  auto events = std::make_shared<analytics_update_events>(analytics);
  auto check = make_check_for_update(io, platform, events.get(), options);
  check->hold(events);
  check->start();
}
