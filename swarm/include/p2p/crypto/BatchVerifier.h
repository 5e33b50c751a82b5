#pragma once
// Verification of signed chunks with a cache of proven Merkle nodes, so that
// only the first chunk of a batch that reaches a peer costs a signature check.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/crypto/Chunk.h"
#include "p2p/crypto/Hash.h"
#include "p2p/crypto/Keys.h"

namespace p2p::crypto {

// Not thread-safe: the owner (the Peer) serialises every call under its lock.
class BatchVerifier {
 public:
  // The cache holds at most this many proven nodes; beyond it the oldest goes.
  static constexpr size_t kMaxProvenNodes = 10000;

  // `publicKey` points at kPublicKeySize bytes.
  explicit BatchVerifier(const uint8_t* publicKey);
  explicit BatchVerifier(const PublicKey& publicKey) : BatchVerifier(publicKey.data()) {}

  const PublicKey& publicKey() const { return publicKey_; }
  const SwarmId& swarmId() const { return swarmId_; }

  // Checks one chunk. Returns a pointer to the chunk's data inside `chunk`
  // (its size is the rest of the buffer), or null when the chunk is not
  // proven; a reject changes nothing. On success `sessionTag` (6 bytes) and
  // `sequence` (the chunk's own number: sequence + index), when given, are
  // filled. With `sessionRecord` the buffer is a session record: its data part
  // must hold at least 12 bytes, taken as the data hash.
  // Never logs, never throws: any bytes are safe input.
  const uint8_t* verify(const uint8_t* chunk, size_t size, bool sessionRecord = false,
                        SessionTag* sessionTag = nullptr, uint32_t* sequence = nullptr);

  // From now on verify checks only the lengths.
  void disableVerification() { verificationDisabled_ = true; }
  bool verificationDisabled() const { return verificationDisabled_; }

  uint64_t estimatedMemoryUsage() const;

  // Observability: nodes in the cache, and signature checks made so far.
  size_t provenNodeCount() const { return nodeCount_; }
  uint64_t signatureChecks() const { return signatureChecks_; }

 private:
  // Room for the longest interior-node preimage: prefix, two short numbers
  // and two short hashes.
  static constexpr size_t kMaxPreimageSize = kMaxBatchPrefixSize + 2 + 2 + 2 * kShortHashSize;

  struct NodeKey {
    uint64_t head = 0;  // bytes 0-7 of the short hash, also the index hash
    uint32_t tail = 0;  // bytes 8-11
    bool operator==(const NodeKey& o) const { return head == o.head && tail == o.tail; }
  };
  // One proven node: its short hash and the exact bytes that hashed to it.
  struct Node {
    NodeKey key;
    uint8_t size = 0;
    uint8_t preimage[kMaxPreimageSize];
  };
  static NodeKey keyOf(const ShortHash& hash);
  Node& node(size_t at) { return blocks_[at / kBlockNodes][at % kBlockNodes]; }
  const Node& node(size_t at) const { return blocks_[at / kBlockNodes][at % kBlockNodes]; }
  // The node with `key`, or null.
  const Node* find(const NodeKey& key) const;
  void remember(const NodeKey& key, const uint8_t* preimage, size_t size);
  // Index maintenance (open addressing, linear probing).
  size_t indexSlotOf(const NodeKey& key) const;
  void indexInsert(uint32_t node);
  void indexErase(const NodeKey& key);
  void growIndex();

  PublicKey publicKey_{};
  SwarmId swarmId_{};
  bool verificationDisabled_ = false;
  // The proven nodes in insertion order, a ring of at most kMaxProvenNodes:
  // once full, the oldest (at oldest_) is replaced by the next one. Held in
  // blocks of kBlockNodes made as the cache fills, so that filling it never
  // moves a node (a vector of a megabyte doubling on the way copied every
  // node and touched new pages at each step) and a small cache costs little.
  static constexpr size_t kBlockNodes = 256;
  std::vector<std::unique_ptr<Node[]>> blocks_;
  size_t nodeCount_ = 0;
  size_t oldest_ = 0;
  uint64_t preimageBytes_ = 0;  // for the memory estimate
  // Index over the nodes (see IndexEntry); capacity a power of two, at most
  // half full (about 0.6 at the cache's full size).
  std::vector<uint64_t> index_;
  uint64_t signatureChecks_ = 0;
};

}  // namespace p2p::crypto
