#include "web_message_queue.hpp"

namespace {
size_t queue_next(size_t index) { return index + 1 == web_message_queue::slots ? 0 : index + 1; }
}  // namespace

web_message_queue::web_message_queue()
    : slots_(std::make_unique<std::array<std::string, slots>>()) {}

bool web_message_queue::push(const std::string& json) {
  std::lock_guard<std::mutex> lock(producers_);
  const size_t write = write_.load(std::memory_order_relaxed);
  const size_t next = queue_next(write);
  if (next == read_.load(std::memory_order_acquire)) return false;
  // The consumer only lowers the count, so a text that fits now still fits
  // when it is stored.
  if (json.size() > max_bytes - bytes_.load(std::memory_order_acquire)) return false;
  bytes_.fetch_add(json.size(), std::memory_order_acq_rel);
  (*slots_)[write] = json;
  write_.store(next, std::memory_order_release);
  return true;
}

bool web_message_queue::pop(std::string& json) {
  const size_t read = read_.load(std::memory_order_relaxed);
  if (read == write_.load(std::memory_order_acquire)) return false;
  json = std::move((*slots_)[read]);
  (*slots_)[read].clear();
  read_.store(queue_next(read), std::memory_order_release);
  bytes_.fetch_sub(json.size(), std::memory_order_acq_rel);
  return true;
}

size_t web_message_queue::size() const {
  const size_t write = write_.load(std::memory_order_acquire);
  const size_t read = read_.load(std::memory_order_acquire);
  return write >= read ? write - read : slots - read + write;
}
