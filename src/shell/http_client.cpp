#include "http_client.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "basis/File.h"
#include "basis/log/Log.h"
#include "basis/net/Curl.h"
#include "basis/net/Socket.h"
#include "varno/app_settings.hpp"

namespace {

using basis::log::kError;
using basis::log::kInfo;

// A reply larger than this is cut off and counts as failed: the running
// instance answers with a few dozen bytes.
constexpr size_t kHttpClientMaxReply = 1 << 20;
constexpr long kHttpClientTimeoutSeconds = 10;

size_t http_client_collect(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (reply->size() + bytes > kHttpClientMaxReply) return 0;
  reply->append(data, bytes);
  return bytes;
}

// libcurl opens its sockets without close-on-exec.
int http_client_socket_options(void*, curl_socket_t fd, curlsocktype) {
  basis::net::SetCloseOnExec(fd);
  return CURL_SOCKOPT_OK;
}

}  // namespace

http_client::http_client(uint16_t port)
    : base_url("http://127.0.0.1:" + std::to_string(port) + "/api") {}

http_response http_client::get_token() { return perform(base_url + "/token", nullptr, {}, false); }

http_response http_client::put_context(const stream_context& context) {
  return perform(base_url + "/context", "PUT", context.to_json(), true);
}

http_response http_client::perform(const std::string& url, const char* method,
                                   const std::string& body, bool authorise) {
  if (!basis::IsCurlInitialized()) basis::InitializeCurl();
  http_response result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    BASIS_LOG(kError, "curl error code {}", static_cast<int>(CURLE_FAILED_INIT));
    return result;
  }
  curl_slist* headers = nullptr;
  if (authorise) headers = curl_slist_append(headers, ("Authorization: Basic " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");

  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kHttpClientTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, http_client_socket_options);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http_client_collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (method != nullptr) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    BASIS_LOG(kError, "curl error code {}", static_cast<int>(code));
    BASIS_LOG(kError, "{}", error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int16_t>(status);
    BASIS_LOG(kInfo, "{} answered {}", url, status);
    if (!reply.empty()) {
      try {
        result.body = nlohmann::json::parse(reply);
      } catch (const nlohmann::json::exception& e) {
        BASIS_LOG(kError, "failed to parse response body: {}", e.what());
        result.status = -1;
      }
    }
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return result;
}

uint16_t read_port_file(const boost::filesystem::path& data_dir) {
  basis::InputFile file((data_dir / ".port").string());
  if (!file) {
    BASIS_LOG(kError, "Failed to read port file!");
    return 65535;
  }
  std::string line;
  std::getline(file, line);
  const char* text = line.c_str();
  while (*text == ' ' || *text == '\t') ++text;
  const char* digits = text + (*text == '+' || *text == '-' ? 1 : 0);
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (*digits < '0' || *digits > '9' || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    BASIS_LOG(kError, "port file holds no port: {}", line);
    return 65535;
  }
  return static_cast<uint16_t>(static_cast<unsigned long>(value) & 0xFFFF);
}

void hand_off_watch_link(const boost::filesystem::path& data_dir, const stream_context& context) {
  http_client client(read_port_file(data_dir));
  const http_response answer = client.get_token();
  if (answer.body.is_object()) {
    const auto token = answer.body.find("token");
    if (token != answer.body.end() && token->is_string()) client.token = token->get<std::string>();
  }
  if (answer.status == 200) client.put_context(context);
}
