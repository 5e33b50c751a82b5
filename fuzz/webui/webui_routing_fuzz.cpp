// Query parsing and route matching: the input is a target; its query is
// parsed, its path matched against every pattern of the program's routes and against
// a pattern made from the input itself, and the route parameters filled.
// Checks: a match implies equal segment counts, parameters name only pattern
// segments, and every value is a piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webui/api_routing.hpp"

namespace {

// The program's route patterns (the server's own and its route groups').
constexpr const char* routing_fuzz_patterns[] = {"token",
                                                 "status",
                                                 "stream/:stream_key",
                                                 "stream/:stream_key/status",
                                                 "channels",
                                                 "channels/:id",
                                                 "messages",
                                                 "settings",
                                                 "chat-server",
                                                 "chat-server/blocks",
                                                 "tip-transactions/:id",
                                                 "tip-transactions",
                                                 "enable-tipping",
                                                 "get-wallet",
                                                 "analytics",
                                                 "services",
                                                 "gundb",
                                                 "follows",
                                                 "follows/:id",
                                                 "context"};

std::size_t RoutingFuzzSegments(std::string_view text) {
  std::size_t n = 1;
  for (char c : text) n += c == '/';
  return n;
}

void RoutingFuzzMatch(const std::string& target, std::string_view path, std::string_view pattern) {
  if (!match_route(path, pattern)) return;
  if (RoutingFuzzSegments(path) != RoutingFuzzSegments(pattern)) abort();
  request_param_map params;
  parse_route_params(params, path, pattern);
  for (const auto& [name, value] : params) {
    if (pattern.find(":" + name) == std::string_view::npos &&
        pattern.find(name) == std::string_view::npos)
      abort();
    if (value.find('/') != std::string::npos || target.find(value) == std::string::npos) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // "<target>\n<pattern>": the second line, when present, is a pattern.
  const std::size_t newline = input.find('\n');
  const std::string target = input.substr(0, newline);
  const std::string own_pattern =
      newline == std::string::npos ? std::string() : input.substr(newline + 1);

  request_param_map query;
  parse_query(query, target);
  for (const auto& [key, value] : query) {
    if (key.find('&') != std::string::npos || value.find('&') != std::string::npos) abort();
    if (value.find('=') != std::string::npos || key.find('=') != std::string::npos) abort();
  }

  std::string_view path = target;
  if (path.substr(0, 5) == "/api/") path.remove_prefix(5);
  path = path.substr(0, path.find('?'));
  for (const char* pattern : routing_fuzz_patterns) RoutingFuzzMatch(target, path, pattern);
  RoutingFuzzMatch(target, path, own_pattern);
  return 0;
}
