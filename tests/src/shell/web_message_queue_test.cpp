#include "web_message_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(WebMessageQueue, HoldsOneFewerThanItsSlotsInOrder) {
  web_message_queue queue;
  for (size_t i = 0; i < web_message_queue::slots - 1; ++i) {
    ASSERT_TRUE(queue.push(std::to_string(i))) << i;
  }
  EXPECT_EQ(queue.size(), 9999u);
  EXPECT_FALSE(queue.push("dropped"));  // the 10,000th
  std::string text;
  ASSERT_TRUE(queue.pop(text));
  EXPECT_EQ(text, "0");
  EXPECT_TRUE(queue.push("after"));  // room again, wrapping round
  for (size_t i = 1; i < web_message_queue::slots - 1; ++i) {
    ASSERT_TRUE(queue.pop(text));
    ASSERT_EQ(text, std::to_string(i));
  }
  ASSERT_TRUE(queue.pop(text));
  EXPECT_EQ(text, "after");
  EXPECT_FALSE(queue.pop(text));
  EXPECT_EQ(queue.size(), 0u);
}

// Two producers (the first thread and the session thread) and the draining
// first thread: each producer's texts arrive in its own order, none twice,
// none lost while there was room.
TEST(WebMessageQueue, ConcurrentProducersKeepTheirOrder) {
  web_message_queue queue;
  constexpr int kPerProducer = 20000;
  std::atomic<int> accepted{0};
  auto produce = [&](char tag) {
    for (int i = 0; i < kPerProducer; ++i) {
      while (!queue.push(std::string(1, tag) + std::to_string(i))) std::this_thread::yield();
      accepted.fetch_add(1);
    }
  };
  std::thread a(produce, 'a');
  std::thread b(produce, 'b');
  int next_a = 0, next_b = 0;
  std::string text;
  while (next_a + next_b < 2 * kPerProducer) {
    if (!queue.pop(text)) {
      std::this_thread::yield();
      continue;
    }
    int& next = text[0] == 'a' ? next_a : next_b;
    ASSERT_EQ(text.substr(1), std::to_string(next));
    ++next;
  }
  a.join();
  b.join();
  EXPECT_EQ(accepted.load(), 2 * kPerProducer);
  EXPECT_FALSE(queue.pop(text));
}

}  // namespace
