#pragma once
// The optional text header that may precede the RTMP handshake (PROXY
// protocol version 1 lines, as a TCP proxy in front of the server sends them).
//
// Grammar: zero or more lines, each starting with a byte that, read as a
// signed 8-bit number, is 0x20 or more; the RTMP handshake starts with the
// version byte 0x03 and so ends the header part. A PROXY line reads
//   "PROXY" SP protocol SP source-address SP destination-address SP
//   source-port SP destination-port CRLF
// and only its source address is used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace media::rtmp {

// Bounds of the header part: more bytes or lines than this end the
// connection, so a client cannot keep a connection thread busy forever.
constexpr size_t kMaxConnectionHeaderBytes = 512;
constexpr size_t kMaxConnectionHeaderLines = 8;

// How many of the `size` peeked bytes belong to the header text: 0 when the
// first byte starts the handshake, else up to and including the first '\n'
// (all of them when there is none).
size_t connectionHeaderTake(const uint8_t* data, size_t size);

// Parses the collected header text. Each PROXY line puts its source address
// in front of `clientAddresses` (so the last such line ends up first); a line
// of fewer than three space-separated tokens is logged as an invalid proxy
// header and ignored, as is every other line.
void parseConnectionHeaders(const std::string& text, std::vector<std::string>& clientAddresses);

}  // namespace media::rtmp
