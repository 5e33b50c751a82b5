// varno-tracker: a small swarm tracker for tests, demos and local swarms.
//
//   varno-tracker --bind ADDR:PORT [--log FILE] [--seconds S] [--drop-joins N]
//                 [--mute] [--no-cookies] [--source-listed N|all] [--extra-peers N]
//
// Prints "listening on ADDR:PORT" once bound. With --log every received
// message is written, decoded, as one JSON line. --source-listed: the source is
// listed to that many viewers per club (default 1), "all" to every viewer.
// --extra-peers: other members listed to a joining peer (default 16, at most
// 254). Warnings (refusals at
// the swarm and member caps, dropped datagrams) go to standard error. Commands on standard input,
// one per line, for tests: "foad ADDR:PORT", "foad-all", "cookie ADDR:PORT [HEX32]", "mute",
// "unmute", "drop-joins N", "quit".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "basis/Text.h"
#include "tracker/TrackerServer.h"

using namespace varno::tracker;

namespace {

std::atomic<bool> gQuit{false};

void OnSignal(int) { gQuit = true; }

int Usage() {
  std::cerr << "usage: varno-tracker --bind ADDR:PORT [--log FILE] [--seconds S] [--drop-joins N]"
               " [--mute] [--no-cookies] [--source-listed N|all] [--extra-peers N]\n";
  return 2;
}

bool ParseHex16(const std::string& text, Token& out) {
  auto bytes = basis::HexDecode(text);
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

void HandleCommand(TrackerServer& server, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg, extra;
  in >> verb >> arg >> extra;
  Endpoint peer;
  if (verb == "quit") {
    gQuit = true;
  } else if (verb == "mute" || verb == "unmute") {
    server.withCore([&](TrackerCore& c) {
      c.setMute(verb == "mute");
      return std::vector<Datagram>{};
    });
  } else if (verb == "drop-joins") {
    unsigned n = unsigned(std::strtoul(arg.c_str(), nullptr, 10));
    server.withCore([&](TrackerCore& c) {
      c.dropJoins(n);
      return std::vector<Datagram>{};
    });
  } else if (verb == "foad-all") {
    server.withCore([](TrackerCore& c) { return c.foadAllViewers(); });
  } else if (verb == "foad" && ParseEndpoint(arg, peer)) {
    server.withCore([&](TrackerCore& c) {
      auto d = c.makeFoad(peer);
      if (!d) std::cerr << "unknown peer " << arg << "\n";
      return d ? std::vector<Datagram>{*d} : std::vector<Datagram>{};
    });
  } else if (verb == "cookie" && ParseEndpoint(arg, peer)) {
    std::optional<Token> cookie;
    Token t;
    if (!extra.empty() && ParseHex16(extra, t)) cookie = t;
    server.withCore([&](TrackerCore& c) {
      auto d = c.makeCookie(peer, cookie);
      if (!d) std::cerr << "unknown peer " << arg << "\n";
      return d ? std::vector<Datagram>{*d} : std::vector<Datagram>{};
    });
  } else if (!verb.empty()) {
    std::cerr << "unknown command: " << line << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string bindText, logPath;
  double seconds = 0;
  unsigned dropJoins = 0;
  bool mute = false;
  TrackerConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--bind")
      bindText = value();
    else if (a == "--log")
      logPath = value();
    else if (a == "--seconds")
      seconds = std::atof(value().c_str());
    else if (a == "--drop-joins")
      dropJoins = unsigned(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--mute")
      mute = true;
    else if (a == "--no-cookies")
      config.sendCookies = false;
    else if (a == "--source-listed") {
      std::string v = value();
      if (v == "all")
        config.sourceListedPerClub = SIZE_MAX;
      else if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() < 6)
        config.sourceListedPerClub = size_t(std::stoul(v));
      else
        return Usage();
    } else if (a == "--extra-peers") {
      // The list of a JoinSwarmResponse holds at most 255 endpoints, the
      // source's included.
      std::string v = value();
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 3 ||
          std::stoul(v) > 254)
        return Usage();
      config.extraPeers = size_t(std::stoul(v));
    } else
      return Usage();
  }
  Endpoint bind;
  if (bindText.empty() || !ParseEndpoint(bindText, bind)) return Usage();

  std::string error;
  auto server = TrackerServer::open(bind, config, &error);
  if (!server) {
    std::cerr << "varno-tracker: cannot bind " << bindText << ": " << error << "\n";
    return 1;
  }
  std::ofstream logFile;
  std::mutex logMutex;
  if (!logPath.empty()) {
    logFile.open(logPath, std::ios::app);
    if (!logFile) {
      std::cerr << "varno-tracker: cannot open " << logPath << "\n";
      return 1;
    }
  }
  server->withCore([&](TrackerCore& c) {
    c.dropJoins(dropJoins);
    c.setMute(mute);
    c.setWarningLog(
        [](const std::string& text) { std::cerr << "varno-tracker: " << text << std::endl; });
    if (logFile.is_open())
      c.setMessageLog([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        logFile << line << '\n';
        logFile.flush();
      });
    return std::vector<Datagram>{};
  });

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  server->start();
  std::cout << "listening on " << EndpointText(server->localEndpoint()) << std::endl;

  std::thread([&server] {
    std::string line;
    while (!gQuit && std::getline(std::cin, line)) HandleCommand(*server, line);
  }).detach();

  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
  while (!gQuit && (seconds <= 0 || std::chrono::steady_clock::now() < deadline))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->stop();
  return 0;
}
