#include "live/transmission/Transmitter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace live::transmission {
namespace {

TEST(TransmitterNotificationsTest, ObserversSeeExactlyTheirOwnType) {
  basis::NotificationCenter center;
  std::vector<std::string> seen;
  auto started =
      center.addObserver<Transmitter::StartedNotification>([&] { seen.push_back("started"); });
  auto ended = center.addObserver<Transmitter::EndedNotification>([&] { seen.push_back("ended"); });
  auto aborted =
      center.addObserver<Transmitter::RemoteAbortNotification>([&] { seen.push_back("abort"); });
  // The order an observer sees on a swarm abort of a started transmitter.
  center.post(std::make_shared<Transmitter::EndedNotification>());
  center.post(std::make_shared<Transmitter::RemoteAbortNotification>());
  center.post(std::make_shared<Transmitter::EndedNotification>());
  center.post(std::make_shared<Transmitter::StartedNotification>());
  EXPECT_EQ(seen, (std::vector<std::string>{"ended", "abort", "ended", "started"}));
}

}  // namespace
}  // namespace live::transmission
