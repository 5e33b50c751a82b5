#include "p2p/crypto/BatchVerifier.h"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "p2p/crypto/Chunk.h"
#include "Sodium.h"

namespace p2p::crypto {

namespace {

constexpr size_t kMinIndexSize = 16;

}  // namespace

BatchVerifier::BatchVerifier(const uint8_t* publicKey) {
  EnsureSodium();
  std::memcpy(publicKey_.data(), publicKey, kPublicKeySize);
  swarmId_ = swarmIdOf(publicKey_);
}

BatchVerifier::NodeKey BatchVerifier::keyOf(const ShortHash& hash) {
  NodeKey key;
  std::memcpy(&key.head, hash.data(), sizeof key.head);
  std::memcpy(&key.tail, hash.data() + sizeof key.head, sizeof key.tail);
  return key;
}

size_t BatchVerifier::indexSlotOf(const NodeKey& key) const {
  // The short hash is uniform: its first bytes serve as the index hash.
  return size_t(key.head) & (index_.size() - 1);
}

// An index entry: the low half of the key's head (which holds the entry's
// home position) in the upper 32 bits, so that probes past other keys and
// deletions need not read their nodes, and the node's position plus one in
// the lower; 0 is an empty entry.
namespace {
inline uint64_t IndexEntry(uint64_t head, uint32_t node) { return (head << 32) | (node + 1); }
inline uint32_t NodeOf(uint64_t entry) { return uint32_t(entry) - 1; }
inline bool SameTag(uint64_t entry, uint64_t head) {
  return uint32_t(entry >> 32) == uint32_t(head);
}
}  // namespace

const BatchVerifier::Node* BatchVerifier::find(const NodeKey& key) const {
  if (index_.empty()) return nullptr;
  const size_t mask = index_.size() - 1;
  for (size_t i = indexSlotOf(key);; i = (i + 1) & mask) {
    const uint64_t entry = index_[i];
    if (entry == 0) return nullptr;
    if (!SameTag(entry, key.head)) continue;
    const Node& candidate = node(NodeOf(entry));
    if (candidate.key == key) return &candidate;
  }
}

void BatchVerifier::indexInsert(uint32_t node) {
  const size_t mask = index_.size() - 1;
  const NodeKey& key = this->node(node).key;
  size_t i = indexSlotOf(key);
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = IndexEntry(key.head, node);
}

void BatchVerifier::indexErase(const NodeKey& key) {
  const size_t mask = index_.size() - 1;
  size_t i = indexSlotOf(key);
  for (;; i = (i + 1) & mask) {
    if (index_[i] == 0) return;
    if (SameTag(index_[i], key.head) && node(NodeOf(index_[i])).key == key) break;
  }
  // Backward-shift deletion: later entries of the probe run that may sit in
  // the hole move into it, so that no lookup stops early at an empty entry.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const size_t home = size_t(index_[j] >> 32) & mask;
    // Movable when its home lies cyclically outside (hole, j].
    const bool outside = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (outside) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = 0;
}

void BatchVerifier::growIndex() {
  size_t size = kMinIndexSize;
  while (size < 2 * (nodeCount_ + 1) && size < kMaxProvenNodes * 3 / 2) size *= 2;
  if (size <= index_.size()) return;
  index_.assign(size, 0);
  for (size_t n = 0; n < nodeCount_; ++n) indexInsert(uint32_t(n));
}

void BatchVerifier::remember(const NodeKey& key, const uint8_t* preimage, size_t size) {
  if (find(key)) return;
  uint32_t at;
  if (nodeCount_ < kMaxProvenNodes) {
    at = uint32_t(nodeCount_);
    if (at % kBlockNodes == 0) blocks_.emplace_back(new Node[kBlockNodes]);
    ++nodeCount_;
    growIndex();
  } else {
    // Full: the oldest node makes room.
    at = uint32_t(oldest_);
    oldest_ = (oldest_ + 1) % kMaxProvenNodes;
    indexErase(node(at).key);
    preimageBytes_ -= node(at).size;
  }
  Node& slot = node(at);
  slot.key = key;
  slot.size = uint8_t(size);
  std::memcpy(slot.preimage, preimage, size);
  preimageBytes_ += size;
  indexInsert(at);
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

  // The nodes computed on the way up, remembered once the chunk is proven.
  struct Pending {
    NodeKey key;
    uint8_t size;
    uint8_t preimage[kMaxPreimageSize];
  };
  Pending pending[32];
  size_t pendingCount = 0;
  bool proven = false;
  for (uint32_t k = 0; k < layout->pathLength; ++k, g /= 2) {
    const uint8_t* entry = chunk + header.size + kShortHashSize * k;
    if (pendingCount == sizeof pending / sizeof pending[0]) return nullptr;
    uint8_t* preimage = pending[pendingCount].preimage;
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
    if (const Node* found = find(key)) {
      // A truncated-hash match is only trusted when the bytes behind it match.
      if (found->size != n || std::memcmp(found->preimage, preimage, n) != 0) return nullptr;
      proven = true;
      break;
    }
    pending[pendingCount].key = key;
    pending[pendingCount].size = uint8_t(n);
    ++pendingCount;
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

  for (size_t i = 0; i < pendingCount; ++i)
    remember(pending[i].key, pending[i].preimage, pending[i].size);
  return accept();
}

uint64_t BatchVerifier::estimatedMemoryUsage() const {
  // Figures of a node map with heap-held preimages: a 12-byte key, 80 bytes
  // of bookkeeping and the preimage per node.
  return 176 + (kShortHashSize + 80) * nodeCount_ + preimageBytes_;
}

}  // namespace p2p::crypto
