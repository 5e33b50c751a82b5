#pragma once
// The texts waiting for the page: a bounded FIFO of JSON texts filled from the
// program's threads (the first thread and the session thread) and drained by
// the first thread into the page, once per pass of its loop.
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

  web_message_queue();

  // Copies the text in; when the queue is full the text is dropped (false).
  // Any thread; producers are serialised among themselves.
  bool push(const std::string& json);
  // Takes the oldest text. Only the one consumer thread calls it.
  bool pop(std::string& json);
  size_t size() const;

 private:
  std::unique_ptr<std::array<std::string, slots>> slots_;
  std::mutex producers_;
  alignas(64) std::atomic<size_t> write_{0};
  alignas(64) std::atomic<size_t> read_{0};
};
