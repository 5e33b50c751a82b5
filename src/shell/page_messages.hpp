#pragma once
// The JSON texts that cross between the program and its page. Texts from the
// page are untrusted: they are checked for size, UTF-8, nesting depth and
// strict JSON before anything reads them. Texts for the page must pass the
// same check, so a malformed text never reaches the page's script.
#include <cstddef>
#include <optional>
#include <string>

// The longest text accepted in either direction.
constexpr size_t max_page_message_bytes = 1 << 20;
// The deepest nesting of objects and arrays accepted.
constexpr size_t max_page_message_depth = 64;

// True when `text` is one complete JSON value (RFC 8259: no comments, no
// trailing commas, no bytes after the value) in well-formed UTF-8, within
// the size and depth limits above.
bool is_strict_json(const std::string& text);

// What a page message asks of the program.
struct page_request {
  enum class kind { open_url };
  kind what = kind::open_url;
  // For open_url: the "target" text (empty when missing or not a text).
  std::string target;
};

// Reads a page message: a JSON object whose "event" is exactly "open" asks
// to open its "target". Anything else (other events, no "event", other
// values, malformed text) asks nothing.
std::optional<page_request> parse_page_message(const std::string& text);
