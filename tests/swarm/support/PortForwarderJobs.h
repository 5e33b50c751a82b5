#pragma once
// Runs one port-forwarder job and waits for its completion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "p2p/PortForwarder.h"

namespace varno::test {

inline bool AddAndWait(PortForwarder& forwarder, uint16_t local, uint16_t external) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  forwarder.addPort(local, external, [done](bool ok) { done->set_value(ok); });
  EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return result.get();
}

inline bool RemoveAndWait(PortForwarder& forwarder, uint16_t local) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  forwarder.removePort(local, [done](bool ok) { done->set_value(ok); });
  EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return result.get();
}

}  // namespace varno::test
