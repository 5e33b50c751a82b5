#pragma once
// The misc dictionary that closes JoinSwarm, LeaveSwarm and StillHere: typed
// keys and values, each led by a type byte, closed by 0xFF.
//
//   'h' 68 / E8   signed, 1 / 2 bytes        'u' 75 / F5   unsigned, 4 / 8 bytes
//   'l' 6C / EC   signed, 4 / 8 bytes        's' 73 / F3   string, length 1 / 2 bytes
// Bit 7 of the type byte selects the long form. Numbers are big-endian.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

namespace p2p {

// Signed, string (arbitrary bytes) or unsigned. Signed 5 and unsigned 5 are
// different keys.
using MiscValue = std::variant<int64_t, std::string, uint64_t>;
using MiscDictionary = std::unordered_map<MiscValue, MiscValue>;

// Appends `value` in its smallest form. Strings longer than 65,535 bytes
// cannot be written; they are cut to that length.
void EncodeMiscValue(const MiscValue& value, std::string& out);
// The whole dictionary, terminator included, entries in map order.
std::string EncodeMiscDictionary(const MiscDictionary& dictionary);

// Reads one value; returns the bytes it took, 0 when they are malformed. An
// unknown type letter takes one byte and leaves `value` as it was.
size_t DecodeMiscValue(const uint8_t* data, size_t length, MiscValue& value);
// Reads a dictionary up to and including its 0xFF; returns the bytes taken,
// 0 when malformed (entries read before the fault stay in `dictionary`).
size_t DecodeMiscDictionary(const uint8_t* data, size_t length, MiscDictionary& dictionary);

}  // namespace p2p
