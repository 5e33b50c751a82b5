#pragma once
// Version texts of the self-update: the running version, the comparison of
// an offered version with it, and the packed form an installer carries.
#include <cstdint>
#include <string>
#include <vector>

// The version of this build, as the update check compares it and as the
// installer receives it in "/OLDVERSION=".
extern const char* const current_product_version;

// The running version packed as four 16-bit parts, most significant first
// (2.3.0.49 is 0x0002000300000031).
constexpr uint64_t current_packed_version = 0x0002000300000031ull;

// The numbers of a version text such as "2.3.0.50". An empty text, one that
// does not begin with a digit, or one holding any character other than digits,
// "." and "," gives an empty list; the text ends at its end or at a zero byte.
// "." and "," close the current number, so "2.3.0." gives 2,3,0,0 and
// "2..3.4" gives 2,0,3,4. A number that does not fit in 32 bits makes the
// whole text malformed (empty list) rather than wrapping to a smaller value.
std::vector<uint32_t> parse_version_numbers(const std::string& text);

// True when `offered` is a newer version than `current`: both must have exactly
// four numbers (otherwise a debug line is logged and the answer is false); the
// first differing number decides.
bool is_newer_version(const std::string& current, const std::string& offered);

// Four numbers of at most 16 bits each packed most significant first; 0 when
// the list has another length or a number does not fit.
uint64_t pack_version(const std::vector<uint32_t>& numbers);

// "a.b.c.d" of a packed version.
std::string version_to_string(uint64_t packed);
