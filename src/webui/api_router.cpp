#include "webui/api_router.hpp"

#include <stdexcept>
#include <utility>

#include "webui/api_routing.hpp"

namespace {

bool router_is_parameter(std::string_view segment) {
  return segment.find(':') != std::string_view::npos;
}

// True when some path matches both patterns (see match_route).
bool router_patterns_overlap(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t a_end = a.find('/');
    const std::size_t b_end = b.find('/');
    const std::string_view a_segment = a.substr(0, a_end);
    const std::string_view b_segment = b.substr(0, b_end);
    if (a_segment != b_segment && !router_is_parameter(a_segment) &&
        !router_is_parameter(b_segment))
      return false;
    if (a_end == std::string_view::npos || b_end == std::string_view::npos) return a_end == b_end;
    a.remove_prefix(a_end + 1);
    b.remove_prefix(b_end + 1);
  }
}

}  // namespace

void api_router::add(boost::beast::http::verb method, std::string pattern, api_handler handler,
                     api_effects effects) {
  for (const route& existing : routes_)
    if (existing.method == method && router_patterns_overlap(existing.pattern, pattern))
      throw std::logic_error("route \"" + pattern + "\" overlaps \"" + existing.pattern + "\"");
  routes_.push_back({method, std::move(pattern), std::move(handler), effects});
}

const api_router::route* api_router::find(boost::beast::http::verb method,
                                          std::string_view path) const {
  for (const route& candidate : routes_)
    if (candidate.method == method && match_route(path, candidate.pattern)) return &candidate;
  return nullptr;
}
