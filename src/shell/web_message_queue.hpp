#pragma once
// The texts waiting for the page: a bounded FIFO of JSON texts filled from the
// program's threads (the first thread and the session thread) and drained by
// the first thread into the page, once per pass of its loop. Bounded by count
// and by bytes: a page that is not ready to take its texts must not let a
// local client that posts them grow the program's memory.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

class web_message_queue {
 public:
  // One slot always stays free, so at most `slots - 1` texts wait.
  static constexpr size_t slots = 10000;
  // The waiting texts hold at most this many bytes together.
  static constexpr size_t max_bytes = size_t{1} << 20;

  web_message_queue();

  // Copies the text in; when the queue is full (every slot taken, or the
  // text would take the bytes past `max_bytes`) the text is dropped (false).
  // Any thread; producers are serialised among themselves.
  bool push(const std::string& json);
  // Takes the oldest text. Only the one consumer thread calls it.
  bool pop(std::string& json);
  size_t size() const;
  // The bytes of the waiting texts together.
  size_t bytes() const { return bytes_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<std::array<std::string, slots>> slots_;
  std::mutex producers_;
  alignas(64) std::atomic<size_t> write_{0};
  alignas(64) std::atomic<size_t> read_{0};
  // Raised by the producers (under their lock), lowered by the consumer.
  std::atomic<size_t> bytes_{0};
};
