#include "live/transmission/MessageCipher.h"

#include <sodium.h>

#include <cstring>

namespace live::transmission {

static_assert(crypto_core_salsa20_OUTPUTBYTES == MessageCipher::kBlockSize,
              "Salsa20 core block size");
static_assert(crypto_core_salsa20_INPUTBYTES == 16, "Salsa20 core input: nonce and counter");

size_t MessageCipher::keySize(uint8_t type) {
  switch (type) {
    case kSalsa20Core:
      return crypto_core_salsa20_KEYBYTES;
    case kChaCha20:
      return crypto_stream_chacha20_KEYBYTES;
    default:
      return 0;
  }
}

size_t MessageCipher::nonceSize(uint8_t type) {
  switch (type) {
    case kSalsa20Core:
      return crypto_core_salsa20_INPUTBYTES - 8;
    case kChaCha20:
      return crypto_stream_chacha20_NONCEBYTES;
    default:
      return 0;
  }
}

bool MessageCipher::init(uint8_t type, const std::string& key, const std::string& nonce) {
  type_ = kNone;
  key_.clear();
  nonce_.clear();
  counter_ = 0;
  offset_ = 0;
  block_.fill(0);
  hasKey_ = false;

  if (key.size() != keySize(type) || nonce.size() != nonceSize(type)) return false;
  type_ = type;
  key_ = key;
  nonce_ = nonce;
  hasKey_ = type == kSalsa20Core || type == kChaCha20;
  if (hasKey_) refill();
  return true;
}

void MessageCipher::refill() {
  const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  const auto* nonce = reinterpret_cast<const unsigned char*>(nonce_.data());
  if (type_ == kSalsa20Core) {
    unsigned char input[crypto_core_salsa20_INPUTBYTES];
    std::memcpy(input, nonce, 8);
    for (int i = 0; i < 8; ++i) input[8 + i] = static_cast<unsigned char>(counter_ >> (56 - 8 * i));
    static const unsigned char kSigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3',
                                             '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};
    crypto_core_salsa20(block_.data(), input, key, kSigma);
  } else if (type_ == kChaCha20) {
    block_.fill(0);
    crypto_stream_chacha20_xor_ic(block_.data(), block_.data(), block_.size(), nonce, counter_,
                                  key);
  }
}

bool MessageCipher::apply(uint8_t* destination, const uint8_t* source, size_t length) {
  if (!hasKey_) return false;
  for (size_t i = 0; i < length; ++i) {
    destination[i] = source[i] ^ block_[offset_];
    if (++offset_ == kBlockSize) {
      ++counter_;
      offset_ = 0;
      refill();
    }
  }
  return true;
}

uint64_t MessageCipher::position() const {
  if (type_ != kSalsa20Core && type_ != kChaCha20) return 0;
  return counter_ * kBlockSize + offset_;
}

bool MessageCipher::seek(uint64_t position) {
  if (position == this->position()) return true;
  if (type_ != kSalsa20Core && type_ != kChaCha20) {
    offset_ = 0;
    return false;
  }
  counter_ = position / kBlockSize;
  offset_ = position % kBlockSize;
  refill();
  return offset_ < kBlockSize;
}

}  // namespace live::transmission
