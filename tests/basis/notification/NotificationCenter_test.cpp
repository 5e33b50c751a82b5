#include "basis/notification/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using basis::AbstractNotification;
using basis::NotificationCenter;
using basis::NotificationTypeKey;

struct Started : AbstractNotification {};
struct Ended : AbstractNotification {};
struct SpecialStarted : Started {};

}  // namespace

TEST(NotificationCenter, DeliversToObserversOfTheExactTypeInOrder) {
  NotificationCenter center;
  std::string log;
  center.post<Started>();  // nobody listens: nothing happens
  auto a = center.addObserver<Started>([&] { log += "a"; });
  auto b = center.addObserver<Started>([&] { log += "b"; });
  auto e = center.addObserver<Ended>([&] { log += "e"; });
  auto posted = center.post<Started>();
  EXPECT_TRUE(posted);
  EXPECT_EQ(log, "ab");
  center.post(std::make_shared<SpecialStarted>());  // a derived type is another type
  EXPECT_EQ(log, "ab");
  center.post(std::make_shared<Ended>());
  EXPECT_EQ(log, "abe");
  std::shared_ptr<AbstractNotification> asBase = std::make_shared<Ended>();
  center.post(asBase);  // the dynamic type decides
  EXPECT_EQ(log, "abee");
}

TEST(NotificationCenter, DroppedHandlesUnsubscribeAtOnce) {
  NotificationCenter center;
  int calls = 0;
  EXPECT_TRUE(center.empty());
  auto kept = center.addObserver<Started>([&] { ++calls; });
  center.addObserver<Started>([&] { calls += 100; });  // handle dropped right away
  EXPECT_EQ(center.observerCount(), 1u);
  auto copy = kept;
  kept.reset();
  EXPECT_EQ(center.observerCount(), 1u);  // a copy keeps the subscription
  center.post<Started>();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(center.hasObservers(NotificationTypeKey<Started>()));
  EXPECT_FALSE(center.hasObservers(NotificationTypeKey<Ended>()));
  copy.reset();
  EXPECT_TRUE(center.empty());
  EXPECT_FALSE(center.hasObservers(NotificationTypeKey<Started>()));
  center.post<Started>();
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, CallbacksMayPostSubscribeAndUnsubscribe) {
  NotificationCenter center;
  std::string log;
  std::shared_ptr<basis::AbstractObserver> self, added;
  auto ended = center.addObserver<Ended>([&] { log += "E"; });
  self = center.addObserver<Started>([&] {
    log += "S";
    center.post<Ended>();  // reaches Ended's observer at once
    added = center.addObserver<Started>([&] { log += "+"; });
    self.reset();  // drops its own last handle while running
  });
  center.post<Started>();
  EXPECT_EQ(log, "SE");
  EXPECT_EQ(center.observerCount(), 2u);  // `ended` and `added`
  center.post<Started>();
  EXPECT_EQ(log, "SE+");
}

TEST(NotificationCenter, ExceptionFromAnObserverEndsTheDelivery) {
  NotificationCenter center;
  int after = 0;
  auto thrower = center.addObserver<Started>([] { throw std::runtime_error("observer failed"); });
  auto later = center.addObserver<Started>([&] { ++after; });
  EXPECT_THROW(center.post<Started>(), std::runtime_error);
  EXPECT_EQ(after, 0);
}

TEST(NotificationCenterConcurrency, PostsSubscriptionsAndReleasesFromManyThreads) {
  NotificationCenter center;
  std::atomic<int> inside{0}, overlaps{0}, calls{0};
  auto shared = center.addObserver<Started>([&] {
    if (inside.fetch_add(1) != 0) ++overlaps;  // one observer never runs twice at once
    ++calls;
    inside.fetch_sub(1);
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) center.post<Started>();
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        auto h = center.addObserver<Started>([] {});
        auto e = center.addObserver<Ended>([] {});
        center.post<Ended>();
      }
    });
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(calls, 6000);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(center.observerCount(), 1u);
}
