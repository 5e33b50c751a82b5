#include "p2p/ReplyBudget.h"

#include <algorithm>

namespace p2p {
namespace {

constexpr int64_t kWindow = 1'000'000;

}  // namespace

size_t ReplyBudget::AddressKeyHash::operator()(const AddressKey& key) const {
  // FNV-1a over the 16 bytes.
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t b : key) {
    hash ^= b;
    hash *= 1099511628211ull;
  }
  return size_t(hash);
}

ReplyBudget::AddressKey ReplyBudget::keyOf(const Endpoint& endpoint) {
  AddressKey key{};
  const auto& address = endpoint.address();
  if (address.is_v4()) {
    // The IPv4-mapped form, so that the two families never share a key.
    const auto bytes = address.to_v4().to_bytes();
    key[10] = 0xFF;
    key[11] = 0xFF;
    std::copy(bytes.begin(), bytes.end(), key.begin() + 12);
  } else {
    // One host's IPv6 addresses share their /64: a sender cannot name a
    // fresh address of the same host to get a second first-contact allowance.
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.begin() + 8, key.begin());
  }
  return key;
}

void ReplyBudget::received(const Endpoint& from, size_t bytes) {
  if (byAddress_.empty()) return;
  auto it = byAddress_.find(keyOf(from));
  if (it == byAddress_.end()) return;
  Address& address = *it->second;
  address.credit = std::min(limits_.maxCreditBytes, address.credit + bytes);
  addresses_.splice(addresses_.begin(), addresses_, it->second);
}

void ReplyBudget::startWindow(int64_t now) {
  windowStarted_ = true;
  windowStart_ = now;
  answersPerEndpoint_.clear();
  answersInWindow_ = 0;
  bytesInWindow_ = 0;
}

bool ReplyBudget::allow(const Endpoint& to, size_t bytes, int64_t now) {
  if (!windowStarted_ || now - windowStart_ >= kWindow || now < windowStart_) startWindow(now);
  if (answersInWindow_ >= limits_.answersPerSecond ||
      bytes >
          limits_.answerBytesPerSecond - std::min(bytesInWindow_, limits_.answerBytesPerSecond)) {
    ++refused_;
    return false;
  }
  auto perEndpoint = answersPerEndpoint_.find(to);
  if (perEndpoint != answersPerEndpoint_.end() &&
      perEndpoint->second >= limits_.answersPerEndpointPerSecond) {
    ++refused_;
    return false;
  }
  const AddressKey key = keyOf(to);
  auto found = byAddress_.find(key);
  if (found == byAddress_.end()) {
    if (limits_.maxAddresses == 0) {
      ++refused_;
      return false;
    }
    if (byAddress_.size() >= limits_.maxAddresses) {
      byAddress_.erase(addresses_.back().key);
      addresses_.pop_back();
    }
    addresses_.push_front(Address{
        key, to.address().is_v4() ? limits_.firstContactBytesV4 : limits_.firstContactBytesV6});
    found = byAddress_.emplace(key, addresses_.begin()).first;
  } else {
    addresses_.splice(addresses_.begin(), addresses_, found->second);
  }
  Address& address = *found->second;
  if (address.credit < bytes) {
    ++refused_;
    return false;
  }
  address.credit -= bytes;
  ++answersInWindow_;
  bytesInWindow_ += bytes;
  ++answersPerEndpoint_[to];
  return true;
}

}  // namespace p2p
