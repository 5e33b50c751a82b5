#include "p2p/crypto/Chunk.h"

#include <cstring>

namespace p2p::crypto {

size_t writeShortNumber(uint8_t* out, uint32_t value) {
  if (value < 128) {
    out[0] = static_cast<uint8_t>(value);
    return 1;
  }
  out[0] = static_cast<uint8_t>(((value >> 8) & 0x7F) | 0x80);
  out[1] = static_cast<uint8_t>(value & 0xFF);
  return 2;
}

void appendShortNumber(std::string& out, uint32_t value) {
  uint8_t bytes[2];
  size_t n = writeShortNumber(bytes, value);
  out.append(reinterpret_cast<const char*>(bytes), n);
}

size_t readShortNumber(const uint8_t* data, size_t size, uint32_t* value) {
  if (size < 1) return 0;
  if ((data[0] & 0x80) == 0) {
    *value = data[0];
    return 1;
  }
  if (size < 2) return 0;
  *value = (static_cast<uint32_t>(data[0] & 0x7F) << 8) | data[1];
  return 2;
}

uint32_t merkleDepth(uint32_t n) {
  if (n == 0) return 0;
  uint32_t d = 1;
  while (d < 32 && (uint64_t{1} << d) < n) ++d;
  return d;
}

uint32_t pathLength(uint32_t count, uint32_t index) {
  uint32_t depth = merkleDepth(count);
  if (depth == 0) return 0;
  uint32_t g = uint32_t{1} << (depth - 1);
  if (((g & ~index) | (index & (g - 1))) >= count) return depth - 1;
  return depth;
}

size_t writeChunkHeader(uint8_t* out, const SessionTag& sessionTag, uint32_t sequence,
                        uint32_t count, uint32_t index) {
  std::memcpy(out, sessionTag.data(), kSessionTagSize);
  out[6] = static_cast<uint8_t>(sequence >> 24);
  out[7] = static_cast<uint8_t>(sequence >> 16);
  out[8] = static_cast<uint8_t>(sequence >> 8);
  out[9] = static_cast<uint8_t>(sequence);
  size_t n = 10;
  n += writeShortNumber(out + n, count);
  n += writeShortNumber(out + n, index);
  return n;
}

std::optional<ChunkHeader> readChunkHeader(const uint8_t* data, size_t size) {
  if (size < 10) return std::nullopt;
  ChunkHeader h;
  std::memcpy(h.sessionTag.data(), data, kSessionTagSize);
  h.sequence = (uint32_t{data[6]} << 24) | (uint32_t{data[7]} << 16) | (uint32_t{data[8]} << 8) |
               uint32_t{data[9]};
  size_t c = readShortNumber(data + 10, size - 10, &h.count);
  if (c == 0) return std::nullopt;
  size_t i = readShortNumber(data + 10 + c, size - 10 - c, &h.index);
  if (i == 0) return std::nullopt;
  h.size = 10 + c + i;
  h.countSize = c;
  return h;
}

std::optional<ChunkLayout> chunkLayout(const uint8_t* data, size_t size) {
  // 13 bytes or less can never be a chunk: the shortest header alone is 12.
  if (size <= 13) return std::nullopt;
  std::optional<ChunkHeader> header = readChunkHeader(data, size);
  if (!header) return std::nullopt;
  // An index outside the batch would describe a tree position that does not
  // exist; refuse it before anything is hashed.
  if (header->index >= header->count) return std::nullopt;
  ChunkLayout layout;
  layout.header = *header;
  layout.pathLength = pathLength(header->count, header->index);
  layout.signatureOffset = header->size + kShortHashSize * layout.pathLength;
  layout.dataOffset = layout.signatureOffset + kSignatureSize;
  if (size < layout.dataOffset) return std::nullopt;
  return layout;
}

size_t chooseOverhead(size_t budget, size_t total) {
  for (uint32_t d = 0; d <= 20; ++d) {
    size_t overhead = kBaseChunkOverhead + kShortHashSize * d;
    if (budget <= overhead) continue;
    if (static_cast<uint64_t>(budget - overhead) << d >= total) return overhead;
  }
  return 0;
}

bool makeSessionRecord(uint8_t* out, size_t* capacity, const uint8_t* chunk, size_t size) {
  std::optional<ChunkLayout> layout = chunkLayout(chunk, size);
  if (!layout) return false;
  size_t recordSize = layout->dataOffset + kSessionRecordHashSize;
  if (*capacity < recordSize) return false;
  std::memcpy(out, chunk, layout->dataOffset);
  ShortHash dataHash = shortHash(chunk + layout->dataOffset, size - layout->dataOffset);
  std::memcpy(out + layout->dataOffset, dataHash.data(), kSessionRecordHashSize);
  *capacity = recordSize;
  return true;
}

std::optional<std::string> makeSessionRecord(const uint8_t* chunk, size_t size) {
  std::string record(
      kMaxChunkHeaderSize + kShortHashSize * 32 + kSignatureSize + kSessionRecordHashSize, '\0');
  size_t capacity = record.size();
  if (!makeSessionRecord(reinterpret_cast<uint8_t*>(record.data()), &capacity, chunk, size))
    return std::nullopt;
  record.resize(capacity);
  return record;
}

}  // namespace p2p::crypto
