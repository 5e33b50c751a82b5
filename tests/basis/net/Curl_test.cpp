#include "basis/net/Curl.h"

#include <gtest/gtest.h>

namespace {

TEST(Curl, InitializesOnce) {
  basis::InitializeCurl();
  EXPECT_TRUE(basis::IsCurlInitialized());
  basis::InitializeCurl();
  EXPECT_TRUE(basis::IsCurlInitialized());
}

}  // namespace
