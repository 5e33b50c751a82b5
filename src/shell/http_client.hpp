#pragma once
// The requests a second start makes to the running instance's local API: the
// token, then the watch link's context.
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

class stream_context;

struct http_response {
  // The HTTP status, or -1 when the request or the reading of its reply failed.
  int16_t status = -1;
  // The parsed reply, or an empty object.
  nlohmann::json body = nlohmann::json::object();
};

class http_client {
 public:
  explicit http_client(uint16_t port);

  // GET <base>/token.
  http_response get_token();
  // PUT <base>/context with the context's JSON text, authorised by `token`.
  http_response put_context(const stream_context& context);

  std::string base_url;
  std::string token;

 private:
  http_response perform(const std::string& url, const char* method, const std::string& body,
                        bool authorise);
};

// The port in the first line of "<data_dir>/.port"; 65535 when the file
// cannot be opened or its first line holds no number in the int range.
uint16_t read_port_file(const boost::filesystem::path& data_dir);

// Hands the settings' watch link to the running instance: reads the port,
// fetches the token and, when that answered 200, sends the context.
void hand_off_watch_link(const boost::filesystem::path& data_dir, const stream_context& context);
