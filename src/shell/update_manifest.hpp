#pragma once
// The update manifest: a JSON text whose top-level object may hold
//   "new_version": text, the offered version ("2.3.0.50")
//   "update":      any value; an update is offered when the member is present
//                  and is not the number 0 (false, texts, objects and arrays
//                  all count as offered)
// Other members are ignored; a manifest that is not an object offers nothing.
#include <cstddef>
#include <string>
#include <string_view>

// The most bytes of manifest the update check accepts; a longer body is an
// error, not a manifest.
constexpr size_t max_manifest_bytes = 1 << 20;

struct update_manifest {
  bool update_offered = false;
  std::string new_version;  // empty when the member is missing
};

// Parses `text`. Returns false and sets `error` when the text is not JSON, is
// longer than max_manifest_bytes, or "new_version" is present but not a text.
// Values nested below the top-level members are skipped while parsing, so the
// parsed tree never grows deeper than two levels whatever the input.
bool parse_update_manifest(std::string_view text, update_manifest& manifest, std::string& error);
