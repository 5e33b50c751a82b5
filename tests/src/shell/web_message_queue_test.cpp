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

// A page that does not take its texts (not loaded yet, or gone) holds them
// to a byte total as well as a count: large texts are dropped once the total
// is reached, small ones still fit, and each text taken makes its room again.
TEST(WebMessageQueue, HoldsItsTextsToAByteTotal) {
  web_message_queue queue;
  const size_t big = 100 * 1024;
  const size_t fit = web_message_queue::max_bytes / big;
  for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(queue.push(std::string(big, 'x'))) << i;
  EXPECT_FALSE(queue.push(std::string(big, 'x')));
  EXPECT_EQ(queue.bytes(), fit * big);
  EXPECT_TRUE(queue.push(R"({"stream_key": "k", "tracker_ip": "127.0.0.1:3004"})"));
  std::string text;
  ASSERT_TRUE(queue.pop(text));
  EXPECT_TRUE(queue.push(std::string(big, 'y')));
  EXPECT_EQ(queue.size(), fit + 1);

  web_message_queue empty;
  EXPECT_FALSE(empty.push(std::string(web_message_queue::max_bytes + 1, 'x')));
  EXPECT_TRUE(empty.push(std::string(web_message_queue::max_bytes, 'x')));
  EXPECT_FALSE(empty.push("{}"));
  ASSERT_TRUE(empty.pop(text));
  EXPECT_EQ(empty.bytes(), 0u);
  EXPECT_TRUE(empty.push("{}"));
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
