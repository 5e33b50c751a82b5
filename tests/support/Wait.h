#pragma once
// Waiting in tests for something another thread or process does.
#include <chrono>
#include <future>
#include <thread>

namespace varno::test {

// Polls `predicate` every millisecond until it holds or `limit` has passed;
// returns whether it held. The limit is generous: a loaded machine may be slow,
// and a passing test never waits for it.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True when the future's promise was dropped without a value.
inline bool IsBrokenPromise(std::future<void>& future) {
  try {
    future.get();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

}  // namespace varno::test
