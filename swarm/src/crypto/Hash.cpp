#include "p2p/crypto/Hash.h"

#include <algorithm>
#include <cstring>

#include "p2p/crypto/Chunk.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define P2P_SHA_EXTENSIONS 1
#endif

namespace p2p::crypto {
namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The compression functions are optimised even in unoptimised (debug and
// sanitizer) builds of GCC, where the vector code would otherwise spill every
// intermediate value: every received chunk passes through them.
#if defined(__GNUC__) && !defined(__clang__)
#define P2P_HASH_OPTIMIZED __attribute__((optimize("O2")))
#else
#define P2P_HASH_OPTIMIZED
#endif

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t LoadBig32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The plain compression function over `blocks` 64-byte blocks.
P2P_HASH_OPTIMIZED void CompressPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
      const uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef P2P_SHA_EXTENSIONS
// The same with the SHA extensions: two rounds per sha256rnds2, the message
// schedule four words at a time with sha256msg1/sha256msg2.
__attribute__((target("sha,sse4.1,ssse3"))) P2P_HASH_OPTIMIZED void CompressShaExtensions(uint32_t state[8],
                                                                       const uint8_t* data,
                                                                       size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The state as the instructions want it: ABEF and CDGH.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));    // DCBA
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])); // HGFE
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                              // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                        // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                     // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i savedAbef = state0;
    const __m128i savedCdgh = state1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& w = m[g & 3];
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
      } else {
        // w[t] = w[t-16] + s0(w[t-15]) + w[t-7] + s1(w[t-2]), four at a time.
        __m128i sum = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
        sum = _mm_add_epi32(sum, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        w = _mm_sha256msg2_epu32(sum, m[(g + 3) & 3]);
      }
      __m128i k = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      state1 = _mm_sha256rnds2_epu32(state1, state0, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, k);
    }
    state0 = _mm_add_epi32(state0, savedAbef);
    state1 = _mm_add_epi32(state1, savedCdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool HasShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!ssse3 || !sse41) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0;
}
#endif

using CompressFunction = void (*)(uint32_t*, const uint8_t*, size_t);

CompressFunction ChooseCompress() {
#ifdef P2P_SHA_EXTENSIONS
  if (HasShaExtensions()) return &CompressShaExtensions;
#endif
  return &CompressPortable;
}

// Chosen once, on first use (a static initialiser elsewhere may hash first).
CompressFunction Compress() {
  static const CompressFunction chosen = ChooseCompress();
  return chosen;
}

}  // namespace

namespace detail {

void Sha256CompressPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  CompressPortable(state, data, blocks);
}

bool Sha256CompressWithShaExtensions(uint32_t state[8], const uint8_t* data, size_t blocks) {
#ifdef P2P_SHA_EXTENSIONS
  if (!HasShaExtensions()) return false;
  CompressShaExtensions(state, data, blocks);
  return true;
#else
  (void)state;
  (void)data;
  (void)blocks;
  return false;
#endif
}

}  // namespace detail

void Sha256::start() {
  std::memcpy(state_, kInitial, sizeof state_);
  length_ = 0;
}

void Sha256::add(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const CompressFunction compress = Compress();
  size_t used = size_t(length_ % 64);
  length_ += size;
  if (used != 0) {
    const size_t take = std::min(size, 64 - used);
    std::memcpy(block_ + used, data, take);
    data += take;
    size -= take;
    if (used + take < 64) return;
    compress(state_, block_, 1);
  }
  if (size >= 64) {
    compress(state_, data, size / 64);
    data += size / 64 * 64;
    size %= 64;
  }
  if (size) std::memcpy(block_, data, size);
}

Sha256Digest Sha256::finish() {
  const CompressFunction compress = Compress();
  const uint64_t bits = length_ * 8;
  size_t used = size_t(length_ % 64);
  block_[used++] = 0x80;
  if (used > 56) {
    std::memset(block_ + used, 0, 64 - used);
    compress(state_, block_, 1);
    used = 0;
  }
  std::memset(block_ + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) block_[56 + i] = uint8_t(bits >> (56 - 8 * i));
  compress(state_, block_, 1);
  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) {
    digest[size_t(4 * i)] = uint8_t(state_[i] >> 24);
    digest[size_t(4 * i + 1)] = uint8_t(state_[i] >> 16);
    digest[size_t(4 * i + 2)] = uint8_t(state_[i] >> 8);
    digest[size_t(4 * i + 3)] = uint8_t(state_[i]);
  }
  return digest;
}

Sha256Digest sha256(const uint8_t* data, size_t size) {
  Sha256 sha;
  sha.add(data, size);
  return sha.finish();
}

ShortHash shortHash(const uint8_t* data, size_t size) {
  Sha256Digest digest = sha256(data, size);
  ShortHash hash;
  std::memcpy(hash.data(), digest.data(), kShortHashSize);
  return hash;
}

ShortHasher& ShortHasher::addShortNumber(uint32_t value) {
  uint8_t bytes[2];
  size_t n = writeShortNumber(bytes, value);
  return add(bytes, n);
}

ShortHash ShortHasher::finish() {
  Sha256Digest digest = sha_.finish();
  ShortHash hash;
  std::memcpy(hash.data(), digest.data(), kShortHashSize);
  return hash;
}

}  // namespace p2p::crypto
