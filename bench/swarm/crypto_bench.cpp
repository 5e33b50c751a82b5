// Chunk signing and verification costs:
//  - signBatch per flush of 74 full chunks: one 250 ms flush of a 2.5 Mbit/s
//    stream (78 KB),
//  - verify throughput for chunks proven through a cached node (the usual case)
//    and for cold chunks that need the Ed25519 check.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "p2p/crypto/BatchSigner.h"
#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Chunk.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> SignFlush(const p2p::crypto::SecretKey& key,
                                   const p2p::crypto::SessionTag& tag, uint32_t sequence,
                                   const std::vector<std::string>& pieces) {
  std::vector<std::string> chunks;
  chunks.reserve(pieces.size());
  p2p::crypto::signBatch(
      key, tag, sequence, static_cast<uint32_t>(pieces.size()),
      [&](uint32_t i) {
        return p2p::crypto::ConstBytes{reinterpret_cast<const uint8_t*>(pieces[i].data()),
                                       pieces[i].size()};
      },
      [&](uint32_t, std::string&& c) { chunks.push_back(std::move(c)); });
  return chunks;
}

}  // namespace

int main() {
  p2p::crypto::Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
  const p2p::crypto::SecretKey key(seed);
  const p2p::crypto::SessionTag tag{0, 0, 1, 2, 3, 4};

  // 74 chunks: depth 7, overhead 78 + 84 = 162, so 1056 stream bytes + rate word.
  const uint32_t count = 74;
  const size_t room = 1220 - 2 - p2p::crypto::chooseOverhead(1220, count * 1056);
  std::vector<std::string> pieces(count, std::string(room + 2, 'x'));
  for (uint32_t i = 0; i < count; ++i) pieces[i][5] = static_cast<char>(i);

  // Signing.
  const int flushes = 400;
  std::vector<std::vector<std::string>> batches;
  batches.reserve(flushes);
  auto start = Clock::now();
  for (int f = 0; f < flushes; ++f) batches.push_back(SignFlush(key, tag, 30 + f * count, pieces));
  const double signSeconds = Seconds(Clock::now() - start);
  std::printf(
      "signBatch, 74-chunk flush (%zu data bytes per chunk): %.1f us per flush (%.2f us per "
      "chunk)\n",
      pieces[0].size(), signSeconds / flushes * 1e6, signSeconds / flushes / count * 1e6);

  // Cold: one verifier per batch sees only the first chunk, so every check
  // pays for the signature.
  size_t ok = 0;
  start = Clock::now();
  for (int f = 0; f < flushes; ++f) {
    p2p::crypto::BatchVerifier verifier(key.publicKey());
    const std::string& c = batches[f][static_cast<size_t>(f) % count];
    ok += verifier.verify(reinterpret_cast<const uint8_t*>(c.data()), c.size()) != nullptr;
  }
  const double coldSeconds = Seconds(Clock::now() - start);

  // Cached: one verifier for the whole stream, batch after batch as a viewer
  // meets them. The first chunk of each batch pays the signature (untimed);
  // the others are proven by hashing up to a cached node.
  p2p::crypto::BatchVerifier stream(key.publicKey());
  size_t cachedOk = 0, cachedChunks = 0;
  uint64_t extraChecks = 0;
  Clock::duration cachedTime{};
  for (int f = 0; f < flushes; ++f) {
    const std::string& first = batches[f][0];
    stream.verify(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    const uint64_t checksBefore = stream.signatureChecks();
    start = Clock::now();
    for (uint32_t i = 1; i < count; ++i) {
      const std::string& c = batches[f][i];
      cachedOk += stream.verify(reinterpret_cast<const uint8_t*>(c.data()), c.size()) != nullptr;
    }
    cachedTime += Clock::now() - start;
    cachedChunks += count - 1;
    extraChecks += stream.signatureChecks() - checksBefore;
  }
  const double cachedSeconds = Seconds(cachedTime);

  std::printf(
      "verify, cold chunk (signature check): %.1f us per chunk, %.0f chunks/s (%zu/%d ok)\n",
      coldSeconds / flushes * 1e6, flushes / coldSeconds, ok, flushes);
  std::printf(
      "verify, chunk proven through the cache: %.2f us per chunk, %.0f chunks/s, %.1f MB/s "
      "(%zu/%zu ok, %llu extra signature checks)\n",
      cachedSeconds / cachedChunks * 1e6, cachedChunks / cachedSeconds,
      cachedChunks * batches[0][1].size() / cachedSeconds / 1e6, cachedOk, cachedChunks,
      static_cast<unsigned long long>(extraChecks));
  std::printf("ratio cold/cached per chunk: %.1f\n",
              (coldSeconds / flushes) / (cachedSeconds / cachedChunks));
  return ok == static_cast<size_t>(flushes) && cachedOk == cachedChunks ? 0 : 1;
}
