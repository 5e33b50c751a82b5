#include "webui/api_routing.hpp"

#include <time.h>

#include <ctime>

namespace {

// Calls `each(index, segment)` for every '/'-separated segment of `text`,
// empty ones included (an empty text is one empty segment); returns the count.
template <typename Each>
std::size_t routing_for_each_segment(std::string_view text, Each&& each) {
  std::size_t index = 0;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = text.find('/', begin);
    each(index++, text.substr(begin, slash == std::string_view::npos ? text.npos : slash - begin));
    if (slash == std::string_view::npos) return index;
    begin = slash + 1;
  }
}

std::size_t routing_segment_count(std::string_view text) {
  return routing_for_each_segment(text, [](std::size_t, std::string_view) {});
}

std::string_view routing_segment_at(std::string_view text, std::size_t wanted) {
  std::string_view found;
  routing_for_each_segment(text, [&](std::size_t i, std::string_view segment) {
    if (i == wanted) found = segment;
  });
  return found;
}

bool routing_is_parameter(std::string_view segment) {
  return segment.find(':') != std::string_view::npos;
}

}  // namespace

std::string_view api_path_of(std::string_view target) {
  const std::string_view rest = target.substr(5);
  return rest.substr(0, rest.find('?'));
}

bool match_route(std::string_view path, std::string_view pattern) {
  if (routing_segment_count(path) != routing_segment_count(pattern)) return false;
  bool fits = true;
  routing_for_each_segment(pattern, [&](std::size_t i, std::string_view segment) {
    if (fits && !routing_is_parameter(segment)) fits = segment == routing_segment_at(path, i);
  });
  return fits;
}

void parse_route_params(request_param_map& route_params, std::string_view path,
                        std::string_view pattern) {
  routing_for_each_segment(pattern, [&](std::size_t i, std::string_view segment) {
    if (routing_is_parameter(segment))
      route_params[std::string(segment.substr(1))] = std::string(routing_segment_at(path, i));
  });
}

void parse_query(request_param_map& query_params, std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return;
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = piece.substr(eq + 1);
        value = value.substr(0, value.find('='));
      }
      query_params[std::string(piece.substr(0, eq))] = std::string(value);
    }
    if (amp == std::string_view::npos) return;
    query = query.substr(amp + 1);
  }
}

std::string utc_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%FT%TZ", &parts);
  return std::string(text, n);
}
