#pragma once
// Checks of the start-up input that stand apart from the settings object.
#include <optional>
#include <string>

// True when the whole text is a dotted IPv4 address or a bracketed IPv6
// address, either with an optional ":port" of 1..65535 without leading zeros.
bool is_valid_tracker_address(const std::string& text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogate
// code points, nothing above U+10FFFF).
bool is_valid_utf8(const std::string& text);

// The "-btcheck" value: a decimal int with optional leading blanks and sign,
// anything after the digits ignored. No value when there are no digits or the
// number does not fit an int.
std::optional<int> parse_decimal_prefix(const std::string& text);
