#include "p2p/crypto/BatchVerifier.h"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "p2p/crypto/Chunk.h"
#include "Sodium.h"

namespace p2p::crypto {

namespace {

// Room for the longest interior-node preimage: prefix, two short numbers and
// two short hashes.
constexpr size_t kMaxPreimageSize = kMaxBatchPrefixSize + 2 + 2 + 2 * kShortHashSize;

}  // namespace

BatchVerifier::BatchVerifier(const uint8_t* publicKey) {
  EnsureSodium();
  std::memcpy(publicKey_.data(), publicKey, kPublicKeySize);
  swarmId_ = swarmIdOf(publicKey_);
  provenNodes_.rehash(8);
  provenNodes_.max_load_factor(1.0f);
}

BatchVerifier::NodeKey BatchVerifier::keyOf(const ShortHash& hash) {
  NodeKey key;
  std::memcpy(&key.head, hash.data(), sizeof key.head);
  std::memcpy(&key.tail, hash.data() + sizeof key.head, sizeof key.tail);
  return key;
}

void BatchVerifier::remember(const NodeKey& key, std::string&& preimage) {
  if (!provenNodes_.emplace(key, std::move(preimage)).second) return;
  provenOrder_.push_back(key);
  while (provenNodes_.size() > kMaxProvenNodes) {
    provenNodes_.erase(provenOrder_.front());
    provenOrder_.pop_front();
  }
}

const uint8_t* BatchVerifier::verify(const uint8_t* chunk, size_t size, bool sessionRecord,
                                     SessionTag* sessionTag, uint32_t* sequence) {
  std::optional<ChunkLayout> layout = chunkLayout(chunk, size);
  if (!layout) return nullptr;
  const ChunkHeader& header = layout->header;
  const uint8_t* data = chunk + layout->dataOffset;
  const size_t dataSize = size - layout->dataOffset;

  auto accept = [&]() {
    if (sessionTag) *sessionTag = header.sessionTag;
    if (sequence) *sequence = header.chunkSequence();
    return data;
  };
  if (verificationDisabled_) return accept();

  ShortHash dataHash;
  if (sessionRecord) {
    if (dataSize < kSessionRecordHashSize) return nullptr;
    std::memcpy(dataHash.data(), data, kShortHashSize);
  } else {
    dataHash = shortHash(data, dataSize);
  }

  // prefix = public key | header without its index.
  uint8_t prefix[kMaxBatchPrefixSize + kShortHashSize];
  std::memcpy(prefix, publicKey_.data(), kPublicKeySize);
  const size_t headerPrefixSize = header.sizeWithoutIndex();
  std::memcpy(prefix + kPublicKeySize, chunk, headerPrefixSize);
  const size_t prefixSize = kPublicKeySize + headerPrefixSize;

  ShortHash current = ShortHasher()
                          .add(publicKey_.data(), kPublicKeySize)
                          .add(chunk, header.size)
                          .add(dataHash.data(), kShortHashSize)
                          .finish();

  uint32_t depth = merkleDepth(header.count);
  uint32_t g = depth == 0 ? 0 : uint32_t{1} << (depth - 1);
  if (layout->pathLength < depth) g /= 2;
  uint32_t w = header.index;

  struct Pending {
    NodeKey key;
    std::string preimage;
  };
  std::vector<Pending> pending;
  pending.reserve(layout->pathLength);
  bool proven = false;
  uint8_t preimage[kMaxPreimageSize];
  for (uint32_t k = 0; k < layout->pathLength; ++k, g /= 2) {
    const uint8_t* entry = chunk + header.size + kShortHashSize * k;
    size_t n = prefixSize;
    std::memcpy(preimage, prefix, prefixSize);
    n += writeShortNumber(preimage + n, g);
    if (w & g) {
      n += writeShortNumber(preimage + n, w ^ g);
      std::memcpy(preimage + n, entry, kShortHashSize);
      std::memcpy(preimage + n + kShortHashSize, current.data(), kShortHashSize);
    } else {
      n += writeShortNumber(preimage + n, w);
      std::memcpy(preimage + n, current.data(), kShortHashSize);
      std::memcpy(preimage + n + kShortHashSize, entry, kShortHashSize);
    }
    n += 2 * kShortHashSize;
    current = shortHash(preimage, n);
    NodeKey key = keyOf(current);
    auto found = provenNodes_.find(key);
    if (found != provenNodes_.end()) {
      // A truncated-hash match is only trusted when the bytes behind it match.
      if (found->second.size() != n || std::memcmp(found->second.data(), preimage, n) != 0)
        return nullptr;
      proven = true;
      break;
    }
    pending.push_back({key, std::string(reinterpret_cast<const char*>(preimage), n)});
    w &= g - 1;
  }

  if (!proven) {
    // current is the root; the signature covers prefix | root.
    std::memcpy(prefix + prefixSize, current.data(), kShortHashSize);
    ++signatureChecks_;
    if (crypto_sign_ed25519_verify_detached(chunk + layout->signatureOffset, prefix,
                                            prefixSize + kShortHashSize, publicKey_.data()) != 0)
      return nullptr;
  }

  for (Pending& node : pending) remember(node.key, std::move(node.preimage));
  return accept();
}

uint64_t BatchVerifier::estimatedMemoryUsage() const {
  uint64_t total = 176 + kShortHashSize * provenOrder_.size();
  for (const auto& node : provenNodes_) total += 80 + node.second.capacity();
  return total;
}

}  // namespace p2p::crypto
