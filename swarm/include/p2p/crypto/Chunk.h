#pragma once
// The signed chunk: layout, header helpers, Merkle-tree shape and the
// session-record form.
//
// Chunk grammar (integers big-endian):
//   chunk   := header path signature data
//   header  := sessionTag[6] sequence[4] count:short index:short   (12-14 bytes)
//   path    := shortHash[12] * P        lowest tree level first
//   signature := Ed25519 signature[64] of the batch's root message
//   data    := any bytes (the rest of the chunk, may be empty)
//   short   := 0vvvvvvv | 1vvvvvvv vvvvvvvv     a value 0..32,767 in 1 or 2 bytes
// `sequence` is that of the batch's first chunk; the chunk's own sequence
// number is sequence + index. All chunks of one batch share sessionTag,
// sequence, count and signature.
//
// Session record: header path signature dataHash[12], the chunk with its data
// replaced by the short hash of the data.
//
// Tree: with D = merkleDepth(count) and G = 2^(D-1), the first level pairs
// leaf p with leaf p + G; the G nodes left are halved with markers G/2, ..., 1
// (position p paired with p + g). leaf(d) = shortHash(prefix | short(d) |
// shortHash(data d)); node = shortHash(prefix | short(g) | short(p) | left |
// right); prefix = publicKey | sessionTag | sequence | short(count). The root
// message prefix | root is what the signature covers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "p2p/crypto/Hash.h"
#include "p2p/crypto/Keys.h"

namespace p2p::crypto {

constexpr uint32_t kMaxShortNumber = 32767;
// The most chunks one batch (one signature) can hold.
constexpr uint32_t kMaxBatchCount = kMaxShortNumber;
constexpr size_t kMinChunkHeaderSize = 12;
constexpr size_t kMaxChunkHeaderSize = 14;
// The batch prefix is the public key followed by a header without its index.
constexpr size_t kMaxBatchPrefixSize = kPublicKeySize + kMaxChunkHeaderSize - 2;
// Longest header plus signature: the per-chunk overhead of a batch without path.
constexpr size_t kBaseChunkOverhead = kMaxChunkHeaderSize + kSignatureSize;
constexpr size_t kSessionRecordHashSize = kShortHashSize;

// Writes `value` (< 32,768) as a short number; returns 1 or 2, the bytes written.
size_t writeShortNumber(uint8_t* out, uint32_t value);
// Appends the short-number form of `value` (< 32,768) to `out`.
void appendShortNumber(std::string& out, uint32_t value);
// Reads a short number from `size` available bytes. Returns the field length
// (1 or 2) and sets `value`, or 0 when the bytes end inside the field.
size_t readShortNumber(const uint8_t* data, size_t size, uint32_t* value);
inline constexpr size_t shortNumberSize(uint32_t value) { return value < 128 ? 1 : 2; }

// 0 for n = 0; 1 for n = 1 or 2; otherwise the smallest d with 2^d >= n.
uint32_t merkleDepth(uint32_t n);
// Number of path entries carried by chunk `index` of a batch of `count`.
uint32_t pathLength(uint32_t count, uint32_t index);

struct ChunkHeader {
  SessionTag sessionTag{};
  uint32_t sequence = 0;  // of the batch's first chunk
  uint32_t count = 0;
  uint32_t index = 0;
  size_t size = 0;       // bytes of the header, 12 to 14
  size_t countSize = 0;  // bytes of the count field, 1 or 2

  uint32_t chunkSequence() const { return sequence + index; }  // u32 arithmetic
  // Bytes of the header without its index: what the batch prefix holds after
  // the public key. Taken from the fields as they stand in the bytes.
  size_t sizeWithoutIndex() const { return 10 + countSize; }
};

// Writes a header (count and index < 32,768) into `out` (room for 14 bytes);
// returns its size.
size_t writeChunkHeader(uint8_t* out, const SessionTag& sessionTag, uint32_t sequence,
                        uint32_t count, uint32_t index);
// Reads the header of a chunk or session record; empty when the bytes end
// inside it. No check of count against index is made here.
std::optional<ChunkHeader> readChunkHeader(const uint8_t* data, size_t size);

// Where the parts of a chunk lie, from its header; empty when the chunk is too
// short (13 bytes or less, or ending inside its path or signature) or when its
// index is not below its count.
struct ChunkLayout {
  ChunkHeader header;
  uint32_t pathLength = 0;
  size_t signatureOffset = 0;  // header.size + 12 * pathLength
  size_t dataOffset = 0;       // signatureOffset + 64
};
std::optional<ChunkLayout> chunkLayout(const uint8_t* data, size_t size);

// Smallest per-chunk overhead 78 + 12d (d = 0..20) for which a flush of `total`
// data bytes fits into chunks of `budget` bytes: (budget - overhead) * 2^d >= total.
// 0 when even depth 20 does not suffice.
size_t chooseOverhead(size_t budget, size_t total);

// Writes the session-record form of `chunk` into `out`. `capacity` holds the
// room of `out` on entry and the record's size on success. Returns false,
// writing nothing, when the chunk is malformed (see chunkLayout) or the room
// is below the record's size.
bool makeSessionRecord(uint8_t* out, size_t* capacity, const uint8_t* chunk, size_t size);
// The same into a new string; empty when the chunk is malformed.
std::optional<std::string> makeSessionRecord(const uint8_t* chunk, size_t size);

}  // namespace p2p::crypto
