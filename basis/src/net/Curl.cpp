#include "basis/net/Curl.h"

#include <curl/curl.h>

#include <atomic>

namespace basis {

namespace {
std::atomic<bool> gCurlInitialized{false};
}

void InitializeCurl() {
  if (gCurlInitialized.load()) return;
  // The result is not looked at: a failed initialisation is not retried.
  (void)curl_global_init(CURL_GLOBAL_ALL);
  gCurlInitialized.store(true);
}

bool IsCurlInitialized() { return gCurlInitialized.load(); }

}  // namespace basis
