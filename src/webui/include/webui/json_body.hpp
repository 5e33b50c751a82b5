#pragma once
// JSON bodies of the REST routes as property trees, and the written form of
// every JSON answer.
#include <cstddef>
#include <string>

#include <boost/property_tree/ptree.hpp>

// Objects and arrays nested deeper than this are refused before parsing (the
// tree reader recurses once per level).
constexpr std::size_t max_json_body_depth = 64;

// Parses a request body that must be a JSON object. Throws
// std::runtime_error with the reader's own text for malformed JSON, and with
// "JSON body must be an object" or "JSON body nests too deeply" for the other
// refusals.
boost::property_tree::ptree read_json_body(const std::string& body);

// The tree in the indented form: four blanks per level, every leaf value a
// JSON string, '/' escaped, a final newline.
std::string write_json_text(const boost::property_tree::ptree& tree);
