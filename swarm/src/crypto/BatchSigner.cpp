#include "p2p/crypto/BatchSigner.h"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "p2p/crypto/Chunk.h"
#include "p2p/crypto/Hash.h"
#include "Sodium.h"

namespace p2p::crypto {

bool signBatch(const SecretKey& secretKey, const SessionTag& sessionTag, uint32_t sequence,
               uint32_t count, const ChunkDataSource& getData, const ChunkSink& emit) {
  if (!emit || !getData || count == 0 || count > kMaxBatchCount) return false;
  EnsureSodium();

  // The batch prefix: public key, then the header without its index.
  uint8_t header[kMaxChunkHeaderSize];
  size_t header0Size = writeChunkHeader(header, sessionTag, sequence, count, 0);
  uint8_t prefix[kMaxBatchPrefixSize + kShortHashSize];
  std::memcpy(prefix, secretKey.publicKeyData(), kPublicKeySize);
  std::memcpy(prefix + kPublicKeySize, header, header0Size - 1);  // index 0 is one byte
  const size_t prefixSize = kPublicKeySize + header0Size - 1;

  // Each chunk's buffer starts as header then path; data and signature follow.
  std::vector<std::string> buffers(count);
  std::vector<ShortHash> nodes(count);
  for (uint32_t d = 0; d < count; ++d) {
    size_t headerSize = writeChunkHeader(header, sessionTag, sequence, count, d);
    std::string& buffer = buffers[d];
    buffer.reserve(headerSize + kShortHashSize * pathLength(count, d) + kSignatureSize);
    buffer.assign(reinterpret_cast<const char*>(header), headerSize);
    ConstBytes data = getData(d);
    ShortHash dataHash = shortHash(data.data, data.size);
    nodes[d] = ShortHasher()
                   .add(prefix, prefixSize)
                   .addShortNumber(d)
                   .add(dataHash.data(), dataHash.size())
                   .finish();
  }

  uint32_t depth = merkleDepth(count);
  uint32_t g = depth == 0 ? 0 : uint32_t{1} << (depth - 1);
  size_t n = count;
  while (n >= 2) {
    for (uint32_t d = 0; d < count; ++d) {
      uint32_t q = (d & (g - 1)) | (g & ~d);
      if (q < n) buffers[d].append(reinterpret_cast<const char*>(nodes[q].data()), kShortHashSize);
    }
    for (uint32_t p = 0; p + g < n; ++p) {
      nodes[p] = ShortHasher()
                     .add(prefix, prefixSize)
                     .addShortNumber(g)
                     .addShortNumber(p)
                     .add(nodes[p].data(), kShortHashSize)
                     .add(nodes[p + g].data(), kShortHashSize)
                     .finish();
    }
    n = g;
    g /= 2;
  }

  // Root message: prefix followed by the root.
  std::memcpy(prefix + prefixSize, nodes[0].data(), kShortHashSize);
  uint8_t signature[kSignatureSize];
  if (crypto_sign_ed25519_detached(signature, nullptr, prefix, prefixSize + kShortHashSize,
                                   secretKey.data()) != 0)
    return false;

  for (uint32_t d = 0; d < count; ++d) {
    ConstBytes data = getData(d);
    std::string chunk = std::move(buffers[d]);
    chunk.reserve(chunk.size() + kSignatureSize + data.size);
    chunk.append(reinterpret_cast<const char*>(signature), kSignatureSize);
    if (data.size) chunk.append(reinterpret_cast<const char*>(data.data), data.size);
    emit(d, std::move(chunk));
  }
  return true;
}

}  // namespace p2p::crypto
