#pragma once
// The batch signer: all chunks cut by one flush form one batch whose Merkle
// root is signed once with the swarm's Ed25519 key.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "p2p/crypto/Keys.h"

namespace p2p::crypto {

struct ConstBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Returns the data of chunk `index`. Called twice per chunk (for the tree and
// for the assembly); it must return the same bytes both times, valid until
// the next call.
using ChunkDataSource = std::function<ConstBytes(uint32_t index)>;
// Receives the finished chunk `index`; called in index order 0..count-1.
using ChunkSink = std::function<void(uint32_t index, std::string&& chunk)>;

// Builds and signs a batch of `count` chunks whose first chunk has sequence
// number `sequence`. Returns false, emitting nothing, when `emit` is empty,
// `count` is 0 or above kMaxBatchCount (32,767), or signing fails.
bool signBatch(const SecretKey& secretKey, const SessionTag& sessionTag, uint32_t sequence,
               uint32_t count, const ChunkDataSource& getData, const ChunkSink& emit);

}  // namespace p2p::crypto
