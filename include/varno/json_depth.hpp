#pragma once
// A bound on JSON nesting, checked before a parser that recurses once per level sees the text:
// the web server's request bodies and the page's messages to the shell both run it first.
#include <cstddef>
#include <string>

// The deepest nesting of objects and arrays in `text`, counted outside strings (a '\' in a
// string escapes the next character). Stops counting and returns as soon as the depth passes
// `limit`, so hostile input costs at most one pass. The text need not be valid JSON.
std::size_t json_nesting_depth(const std::string& text, std::size_t limit);
