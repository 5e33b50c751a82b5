#pragma once
// The request maps and the matching of "/api/" paths against route patterns.
// Patterns are paths after "/api/" with '/' between segments; a segment that
// holds ':' is a parameter named by the segment without its first character.
// Nothing here decodes URLs: targets are used byte for byte.
#include <map>
#include <string>
#include <string_view>

using request_param_map = std::map<std::string, std::string>;

// The path of an "/api/" target after "/api/", without its query (what
// routes are matched against).
std::string_view api_path_of(std::string_view target);

// True when the path and the pattern have the same number of '/'-separated
// segments (empty segments count) and each pair is equal or the pattern's is a
// parameter.
bool match_route(std::string_view path, std::string_view pattern);

// Maps each parameter name of the pattern to the path's segment at its
// position (later ones overwrite). Call only when match_route holds.
void parse_route_params(request_param_map& route_params, std::string_view path,
                        std::string_view pattern);

// Adds the target's query pairs: the text after the first '?' split at '&',
// each piece split at '=' into key and value (text after a second '=' is
// dropped; a piece without '=' maps its key to the empty text; empty pieces
// are skipped). A later pair overwrites an earlier one.
void parse_query(request_param_map& query_params, std::string_view target);

// The current UTC time as "%FT%TZ", e.g. 2024-05-01T12:34:56Z.
std::string utc_timestamp();
