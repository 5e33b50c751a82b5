#include "p2p/ReplyBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p {
namespace {

Endpoint At(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStart = 7 * kSecond;

// How many answers of `answerBytes` go out of `requests` requests of
// `requestBytes` from `from`, one every `spacing` microseconds.
size_t Answered(ReplyBudget& budget, const Endpoint& from, size_t requests, size_t requestBytes,
                size_t answerBytes, int64_t spacing, int64_t start = kStart) {
  size_t answered = 0;
  for (size_t i = 0; i < requests; ++i) {
    budget.received(from, requestBytes);
    answered += budget.allow(from, answerBytes, start + int64_t(i) * spacing);
  }
  return answered;
}

// A flood of small requests from one address (whoever put it on them) gets
// answers of at most the bytes it sent, besides the first-contact allowance,
// however the flood is paced; the answers' sizes are those of the Peer's
// reflections (a Pong for a Ping, a GetHip for a ProveIt, a NotReceiving for
// an AckRequest).
TEST(ReplyBudgetTest, BytesAnsweredToAnAddressStayWithinItsBytesAndTheFirstContactAllowance) {
  struct Case {
    const char* name;
    size_t requests, requestBytes, answerBytes;
    int64_t spacing;
  };
  const std::vector<Case> cases = {
      {"Pings at full speed", 10'000, 6, 33, 10},
      {"ProveIts at full speed", 10'000, 6, 81, 10},
      {"Pings, 20 a second for a minute", 1'200, 6, 33, 50'000},
      {"Pings, one every 2 s", 100, 6, 33, 2 * kSecond},
      {"AckRequests", 5'000, 10, 6, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget;
    const size_t answered = Answered(budget, At("198.51.100.9", 4000), c.requests, c.requestBytes,
                                     c.answerBytes, c.spacing);
    EXPECT_GT(answered, 0u);
    EXPECT_LE(answered * c.answerBytes,
              c.requests * c.requestBytes + budget.limits().firstContactBytesV4);
  }
}

// The allowance and the credit belong to the address: a sender cannot get a
// fresh allowance by naming another port of it (nor, for IPv6, another
// address of the same /64).
TEST(ReplyBudgetTest, PortsOfOneAddressShareItsCredit) {
  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    size_t allowance;
  };
  const std::vector<Case> cases = {
      {"IPv4 ports", {At("198.51.100.9", 1), At("198.51.100.9", 2), At("198.51.100.9", 3)}, 256},
      {"IPv6 hosts of a /64",
       {At("2001:db8:1:2::1", 1), At("2001:db8:1:2::ffff", 1), At("2001:db8:1:2:aa::5", 9)},
       512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget;
    size_t bytes = 0;
    for (int round = 0; round < 100; ++round)
      for (const Endpoint& e : c.endpoints)
        if (budget.allow(e, 33, kStart + round)) bytes += 33;
    EXPECT_EQ(bytes, c.allowance / 33 * 33);
    EXPECT_EQ(budget.addressCount(), 1u);
  }
}

TEST(ReplyBudgetTest, EachEndpointGetsAtMostThirtyTwoAnswersASecond) {
  ReplyBudget budget;
  const Endpoint busy = At("198.51.100.9", 4000);
  // Plenty of credit: the address, known once answered, sends a lot.
  size_t first = budget.allow(busy, 6, kStart);
  for (int i = 0; i < 100; ++i) budget.received(busy, 1000);
  for (int i = 1; i < 100; ++i) first += budget.allow(busy, 6, kStart + i * 1000);
  EXPECT_EQ(first, 32u);
  // Another port of the address has its own count; so does the next second.
  EXPECT_TRUE(budget.allow(At("198.51.100.9", 4001), 6, kStart + 100'000));
  size_t next = 0;
  for (int i = 0; i < 100; ++i) next += budget.allow(busy, 6, kStart + kSecond + i * 1000);
  EXPECT_EQ(next, 32u);
}

TEST(ReplyBudgetTest, AnswersToEveryoneAreCappedPerSecondInNumberAndBytes) {
  struct Case {
    const char* name;
    size_t answerBytes;
    size_t expected;
  };
  // 4096 addresses answered once each within one second.
  const std::vector<Case> cases = {
      {"small answers: the count", 6, 2048},
      {"large answers: the bytes", 200, 256 * 1024 / 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget;
    size_t answered = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
      const Endpoint e(boost::asio::ip::address_v4(0x0A000000u + i), 5000);
      budget.received(e, 1000);
      answered += budget.allow(e, c.answerBytes, kStart + i);
    }
    EXPECT_EQ(answered, c.expected);
    // A new second starts a new count.
    EXPECT_TRUE(budget.allow(At("10.200.0.1", 5000), c.answerBytes, kStart + kSecond));
  }
}

// The table of addresses is bounded: past it, the address idle longest is
// forgotten (and would start again with a first-contact allowance).
TEST(ReplyBudgetTest, RemembersAtMostItsLimitOfAddresses) {
  ReplyBudget::Limits limits;
  limits.maxAddresses = 100;
  limits.answersPerSecond = 1'000'000;
  ReplyBudget budget(limits);
  const Endpoint victim = At("198.51.100.9", 4000);
  while (budget.allow(victim, 33, kStart)) {
  }
  // Addresses the budget answered keep their place while they are active.
  for (uint32_t i = 0; i < 99; ++i)
    budget.allow(Endpoint(boost::asio::ip::address_v4(0x0A000000u + i), 1), 6, kStart);
  budget.received(victim, 6);
  budget.allow(Endpoint(boost::asio::ip::address_v4(0x0B000000u), 1), 6, kStart);
  EXPECT_EQ(budget.addressCount(), 100u);
  EXPECT_FALSE(budget.allow(victim, 33, kStart));  // still known, still spent
  for (uint32_t i = 0; i < 100; ++i)
    budget.allow(Endpoint(boost::asio::ip::address_v4(0x0C000000u + i), 1), 6, kStart);
  EXPECT_EQ(budget.addressCount(), 100u);
  EXPECT_TRUE(budget.allow(victim, 33, kStart));  // forgotten: a first contact again
}

}  // namespace
}  // namespace p2p
