// The web server's request pipeline: bytes in (parsed from a Beast buffer
// with a connection's limits), checks and routes, answer bytes out. The bytes
// "@TOKEN@" in the input become the server's token, so that writes to the
// store and the context route are reached too. Every read request must get
// exactly one well-formed HTTP/1.1 answer.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "basis/log/Log.h"
#include "varno/database.hpp"
#include "varno/platform_api.hpp"
#include "webui/webui.hpp"

namespace {

class FuzzPlatform final : public platform_api {
 public:
  void open_url(const std::string&) override {}
  void show_notification(const std::string&, const std::string&) override {}
  bool remove_tray_icon() override { return true; }
  void post_web_message(const std::string& json) override {
    if (json.empty() || json.front() != '{') abort();
  }
};

struct FuzzServer {
  FuzzServer() {
    basis::log::SetLogger(nullptr);
    char pattern[] = "/tmp/webui-fuzz-XXXXXX";
    dir = mkdtemp(pattern);
    boost::filesystem::create_directories(dir + "/webui/static");
    std::ofstream(dir + "/webui/index.html") << "<html></html>";
    std::ofstream(dir + "/webui/static/app.js") << "1;";
    db = std::make_unique<database>(dir + "/varno.db");
    server = std::make_unique<webui>(io, dir, db.get(), &platform, nullptr, nullptr, false,
                                     "https://chat.varno.invalid", "127.0.0.1", "varno.localhost");
  }
  std::string dir;
  boost::asio::io_context io;
  FuzzPlatform platform;
  std::unique_ptr<database> db;
  std::unique_ptr<webui> server;
};

FuzzServer& TheFuzzServer() {
  static FuzzServer* server = [] {
    auto* made = new FuzzServer();  // lives for the process
    std::atexit([] {
      boost::system::error_code ignored;
      boost::filesystem::remove_all(TheFuzzServer().dir, ignored);
    });
    return made;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzServer& f = TheFuzzServer();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t at; (at = bytes.find("@TOKEN@")) != std::string::npos;)
    bytes.replace(at, 7, f.server->token());
  for (std::size_t at; (at = bytes.find("@PORT@")) != std::string::npos;)
    bytes.replace(at, 6, std::to_string(f.server->local_port()));

  boost::system::error_code error;
  auto request = webui_session::parse_request(bytes, error);
  if (!request) return 0;
  std::string answer;
  auto session = std::make_shared<webui_session>(*f.server, boost::asio::ip::tcp::socket(f.io));
  session->capture_answer(&answer);
  session->set_request(std::move(*request));
  f.server->handle_request(session);
  if (!session->answered() || answer.compare(0, 9, "HTTP/1.1 ") != 0 ||
      answer.find("\r\nServer: Boost.Beast/277\r\nAccept-Version: 2.3.0.49\r\n") ==
          std::string::npos)
    abort();
  return 0;
}
