// Web server throughput and latency with wrk ("Connection: close", a new
// connection per request, as the page's requests are), side by side with
// nginx serving the same files on loopback in the same run:
//   GET /api/status             vs nginx: a small static file of the same size
//   GET /gui/big.bin (folder)   vs nginx: the same 2 MB file
//   GET /gui/zipped.bin (zip)   vs nginx: the same 2 MB file
// Prints requests/s and p99 latency for each and the ratios.
//
// Usage: webui_bench [seconds per run, default 5] [wrk connections, default 16]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <minizip/zip.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include "basis/log/Log.h"
#include "basis/net/Socket.h"
#include "varno/database.hpp"
#include "webui/webui.hpp"

extern char** environ;

namespace {

struct BenchFigures {
  double requests_per_second = 0;
  double p99_ms = 0;
  bool ok = false;
};

std::string BenchRun(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

double BenchMilliseconds(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

BenchFigures BenchWrk(const std::string& url, int seconds, int connections) {
  const std::string output =
      BenchRun("wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
               "s --latency -H 'Connection: close' " + url);
  BenchFigures f;
  std::smatch m;
  if (std::regex_search(output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    f.requests_per_second = std::stod(m[1]);
  if (std::regex_search(output, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))")))
    f.p99_ms = BenchMilliseconds(m[1], m[2]);
  const bool errors =
      std::regex_search(output, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"));
  f.ok = f.requests_per_second > 0 && !errors;
  if (!f.ok) std::fprintf(stderr, "wrk %s:\n%s\n", url.c_str(), output.c_str());
  return f;
}

uint16_t BenchFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool BenchPortOpen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

void BenchWriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

bool BenchWriteZip(const std::string& path, const std::string& name, const std::string& content) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  zip_fileinfo info{};
  bool ok = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, 6, 0) == ZIP_OK;
  ok = ok && zipWriteInFileInZip(zip, content.data(), unsigned(content.size())) == ZIP_OK;
  ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// nginx with one worker (the web server runs on one thread), logging off.
class BenchNginx {
 public:
  BenchNginx(const std::string& dir, const std::string& root, uint16_t port) {
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir
                        << "/nginx-error.log;\nevents { worker_connections 4096; }\n"
                        << "http {\n  access_log off;\n  client_body_temp_path " << dir << "/t1;\n"
                        << "  proxy_temp_path " << dir << "/t2;\n  fastcgi_temp_path " << dir
                        << "/t3;\n"
                        << "  uwsgi_temp_path " << dir << "/t4;\n  scgi_temp_path " << dir
                        << "/t5;\n"
                        << "  sendfile on;\n  server {\n    listen 127.0.0.1:" << port
                        << ";\n    root " << root << ";\n    location / { }\n  }\n}\n";
    std::vector<std::string> args = {"nginx", "-p", dir, "-e", dir + "/nginx-error.log",
                                     "-c",    conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0 && !BenchPortOpen(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~BenchNginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

void BenchRow(const char* what, const BenchFigures& ours, const BenchFigures& theirs) {
  std::printf(
      "%-34s %10.0f %9.2f %12.0f %9.2f %8.2fx\n", what, ours.requests_per_second, ours.p99_ms,
      theirs.requests_per_second, theirs.p99_ms,
      theirs.requests_per_second > 0 ? ours.requests_per_second / theirs.requests_per_second : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  basis::log::SetLogger(nullptr);
  basis::net::IgnoreSigpipe();
  if (BenchRun("command -v wrk").empty() || BenchRun("command -v nginx").empty()) {
    std::fprintf(stderr, "wrk and nginx are needed (scripts/setup.sh installs them)\n");
    return 1;
  }

  char pattern[] = "/tmp/webui-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // nginx's worker runs as another user: it must be able to read the files.
  ::chmod(dir.c_str(), 0755);
  const std::string www = dir + "/www";
  boost::filesystem::create_directories(dir + "/webui");
  boost::filesystem::create_directories(www);
  std::string big(2 << 20, '\0');
  std::mt19937 random(7);
  for (auto& c : big) c = char(random() % 64 + 32);  // text-like: deflates a little
  BenchWriteFile(dir + "/webui/big.bin", big);
  BenchWriteFile(www + "/big.bin", big);
  BenchWriteFile(www + "/zipped.bin", big);
  if (!BenchWriteZip(dir + "/webui.zip", "zipped.bin", big)) {
    std::fprintf(stderr, "cannot write the archive\n");
    return 1;
  }
  const std::string status_body = "{\n    \"status\": \"ok\"\n}\n";
  BenchWriteFile(www + "/status.json", status_body);

  int exit_code = 0;
  {
    database db(dir + "/varno.db");
    boost::asio::io_context io;
    webui server(io, dir, &db, nullptr, nullptr, nullptr, false, "", "127.0.0.1",
                 "varno.localhost");
    boost::asio::post(io, [&] { server.start(); });
    std::thread thread([&] { io.run(); });
    const std::string ours = "http://127.0.0.1:" + std::to_string(server.local_port());

    const uint16_t nginx_port = BenchFreePort();
    BenchNginx nginx(dir, www, nginx_port);
    const std::string theirs = "http://127.0.0.1:" + std::to_string(nginx_port);
    if (!nginx.running() || !BenchPortOpen(nginx_port)) {
      std::fprintf(stderr, "nginx did not start\n");
      exit_code = 1;
    } else {
      std::string load = BenchRun("cat /proc/loadavg");
      if (!load.empty() && load.back() == '\n') load.pop_back();
      std::printf(
          "wrk -t2 -c%d -d%ds, Connection: close; server on one thread, nginx with one worker; "
          "load %s\n",
          connections, seconds, load.c_str());
      std::printf("%-34s %10s %9s %12s %9s %9s\n", "", "webui r/s", "p99 ms", "nginx r/s", "p99 ms",
                  "ratio");
      const BenchFigures status = BenchWrk(ours + "/api/status", seconds, connections);
      const BenchFigures small = BenchWrk(theirs + "/status.json", seconds, connections);
      BenchRow("GET /api/status (nginx: small file)", status, small);
      const BenchFigures folder = BenchWrk(ours + "/gui/big.bin", seconds, connections);
      const BenchFigures big_nginx = BenchWrk(theirs + "/big.bin", seconds, connections);
      BenchRow("GET /gui/big.bin 2 MB, folder", folder, big_nginx);
      const BenchFigures zipped = BenchWrk(ours + "/gui/zipped.bin", seconds, connections);
      BenchRow("GET /gui/zipped.bin 2 MB, zip", zipped, big_nginx);
      const bool all_ok = status.ok && small.ok && folder.ok && big_nginx.ok && zipped.ok;
      std::printf(
          "targets: /api/status >= 0.5x nginx small file: %s (%.2fx); /api/status p99 <= 10 ms: %s "
          "(%.2f ms)\n",
          status.requests_per_second >= 0.5 * small.requests_per_second ? "met" : "MISSED",
          small.requests_per_second > 0 ? status.requests_per_second / small.requests_per_second
                                        : 0.0,
          status.p99_ms <= 10 ? "met" : "MISSED", status.p99_ms);
      if (!all_ok) exit_code = 1;
    }
    boost::asio::post(io, [&] { server.stop_accepting(); });
    io.stop();
    thread.join();
  }
  boost::system::error_code ignored;
  boost::filesystem::remove_all(dir, ignored);
  return exit_code;
}
