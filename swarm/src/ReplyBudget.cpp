#include "p2p/ReplyBudget.h"

#include <algorithm>

namespace p2p {
namespace {

constexpr int64_t kWindow = 1'000'000;

}  // namespace

size_t ReplyBudget::WireBytes(const Endpoint& endpoint, size_t bytes) {
  return bytes + (endpoint.address().is_v4() ? kHeaderBytesV4 : kHeaderBytesV6);
}

size_t ReplyBudget::allowanceOf(const Endpoint& endpoint) const {
  return endpoint.address().is_v4() ? limits_.firstContactBytesV4 : limits_.firstContactBytesV6;
}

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

ReplyBudget::Address& ReplyBudget::find(const Endpoint& endpoint) {
  const AddressKey key = keyOf(endpoint);
  auto found = byAddress_.find(key);
  if (found != byAddress_.end()) {
    Addresses& list = found->second->returning ? returning_ : firstContacts_;
    list.splice(list.begin(), list, found->second);
    return *found->second;
  }
  if (firstContacts_.size() >= std::max<size_t>(limits_.maxFirstContacts, 1)) {
    byAddress_.erase(firstContacts_.back().key);
    firstContacts_.pop_back();
  }
  firstContacts_.push_front(Address{key, 0, 0, false});
  byAddress_.emplace(key, firstContacts_.begin());
  return firstContacts_.front();
}

void ReplyBudget::makeReturning(Address& address) {
  if (address.returning) return;
  auto it = byAddress_.find(address.key)->second;
  if (returning_.size() >= std::max<size_t>(limits_.maxAddresses, 1)) {
    byAddress_.erase(returning_.back().key);
    returning_.pop_back();
  }
  it->returning = true;
  returning_.splice(returning_.begin(), firstContacts_, it);
}

void ReplyBudget::received(const Endpoint& from, size_t bytes) {
  Address& address = find(from);
  address.balance =
      std::min(int64_t(limits_.maxCreditBytes),
               address.balance + int64_t(limits_.creditPerByte * WireBytes(from, bytes)));
  if (address.datagrams < 2) ++address.datagrams;
  if (address.datagrams >= 2) makeReturning(address);
}

void ReplyBudget::vouch(const Endpoint& endpoint) { makeReturning(find(endpoint)); }

bool ReplyBudget::isReturning(const Endpoint& endpoint) const {
  auto found = byAddress_.find(keyOf(endpoint));
  return found != byAddress_.end() && found->second->returning;
}

void ReplyBudget::startWindow(int64_t now) {
  windowStarted_ = true;
  windowStart_ = now;
  answersPerEndpoint_.clear();
  all_ = Window{};
  firstContact_ = Window{};
}

bool ReplyBudget::withinCaps(bool firstContact, size_t bytes) const {
  auto within = [bytes](const Window& window, size_t answers, size_t answerBytes) {
    return window.answers < answers && bytes <= answerBytes - std::min(window.bytes, answerBytes);
  };
  if (!within(all_, limits_.answersPerSecond, limits_.answerBytesPerSecond)) return false;
  return !firstContact || within(firstContact_, limits_.firstContactAnswersPerSecond,
                                 limits_.firstContactAnswerBytesPerSecond);
}

bool ReplyBudget::allow(const Endpoint& to, size_t bytes, int64_t now, Credit credit) {
  if (!windowStarted_ || now - windowStart_ >= kWindow || now < windowStart_) startWindow(now);
  const size_t wire = WireBytes(to, bytes);
  auto perEndpoint = answersPerEndpoint_.find(to);
  if (perEndpoint != answersPerEndpoint_.end() &&
      perEndpoint->second >= limits_.answersPerEndpointPerSecond) {
    ++refused_;
    return false;
  }
  Address& address = find(to);
  const bool firstContact = !address.returning;
  const int64_t floor = credit == Credit::kAny ? -int64_t(allowanceOf(to)) : 0;
  if (address.balance - int64_t(wire) < floor || !withinCaps(firstContact, wire)) {
    ++refused_;
    return false;
  }
  address.balance -= int64_t(wire);
  ++all_.answers;
  all_.bytes += wire;
  if (firstContact) {
    ++firstContact_.answers;
    firstContact_.bytes += wire;
  }
  ++answersPerEndpoint_[to];
  return true;
}

bool ReplyBudget::prepay(const Endpoint& to, size_t bytes) {
  Address& address = find(to);
  const int64_t wire = int64_t(WireBytes(to, bytes));
  if (address.balance < wire) return false;
  address.balance -= wire;
  return true;
}

}  // namespace p2p
