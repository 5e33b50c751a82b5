#include "p2p/ReplyBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p {
namespace {

Endpoint At(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(address), port);
}
Endpoint V4Number(uint32_t address, uint16_t port) {
  return Endpoint(boost::asio::ip::address_v4(address), port);
}

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStart = 7 * kSecond;

// A payload of `bytes` to or from `e` as it travels: with its IP and UDP headers.
size_t Wire(const Endpoint& e, size_t bytes) { return bytes + (e.address().is_v4() ? 28 : 48); }

struct Exchange {
  size_t requests = 0, answered = 0;
  size_t wireIn = 0, wireOut = 0;
};

// `requests` requests of `requestBytes` from `from`, one every `spacing`
// microseconds, each asking for an answer of `answerBytes`.
Exchange Ask(ReplyBudget& budget, const Endpoint& from, size_t requests, size_t requestBytes,
             size_t answerBytes, int64_t spacing, int64_t start = kStart) {
  Exchange x;
  for (size_t i = 0; i < requests; ++i) {
    budget.received(from, requestBytes);
    x.wireIn += Wire(from, requestBytes);
    ++x.requests;
    if (budget.allow(from, answerBytes, start + int64_t(i) * spacing)) {
      ++x.answered;
      x.wireOut += Wire(from, answerBytes);
    }
  }
  return x;
}

// A flood of small requests from one address (whoever put it on them) gets
// answers of at most three times the bytes it sent, counted as they travel,
// besides the first-contact allowance, however the flood is paced; the
// answers' sizes are those of the Peer's reflections (a Pong for a Ping, a
// GetHip for a ProveIt, a NotReceiving for an AckRequest, the source's peer
// lists for a RequestAllPeers).
TEST(ReplyBudgetTest, WireBytesSentToAnAddressStayWithinThreeTimesItsOwnAndTheAllowance) {
  struct Case {
    const char* name;
    const char* address;
    size_t requests, requestBytes, answerBytes;
    int64_t spacing;
  };
  const std::vector<Case> cases = {
      {"Pings at full speed", "198.51.100.9", 10'000, 6, 33, 10},
      {"ProveIts at full speed", "198.51.100.9", 10'000, 6, 81, 10},
      {"RequestAllPeers, 20 a second for a minute", "198.51.100.9", 1'200, 5, 151, 50'000},
      {"Pings, one every 2 s", "198.51.100.9", 100, 6, 33, 2 * kSecond},
      {"AckRequests", "198.51.100.9", 5'000, 10, 6, 100},
      {"IPv6 RequestAllPeers", "2001:db8::9", 1'200, 5, 439, 50'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget;
    const Endpoint from = At(c.address, 4000);
    const Exchange x = Ask(budget, from, c.requests, c.requestBytes, c.answerBytes, c.spacing);
    const size_t allowance = from.address().is_v4() ? budget.limits().firstContactBytesV4
                                                    : budget.limits().firstContactBytesV6;
    EXPECT_GT(x.answered, 0u);
    EXPECT_LE(x.wireOut, 3 * x.wireIn + allowance);
  }
}

// A peer that searches for the members of a club pings each member on the
// lists it gets, every 800 ms while it lacks peers, for as long as the
// stream runs, without ever connecting to some of them. Each Ping pays for
// its Pong: every one is answered, however long it goes on.
TEST(ReplyBudgetTest, ASearcherThatNeverConnectsIsAnsweredForAsLongAsItSearches) {
  for (const char* address : {"198.51.100.9", "2001:db8::9"}) {
    SCOPED_TRACE(address);
    ReplyBudget budget;
    const size_t pong = At(address, 1).address().is_v4() ? 33 : 45;
    // Ten minutes of searches.
    const Exchange x = Ask(budget, At(address, 4000), 750, 6, pong, 800'000);
    EXPECT_EQ(x.answered, x.requests);
  }
}

// The allowance and the credit belong to the address: a sender cannot get a
// fresh allowance by naming another port of it (nor, for IPv6, another
// address of the same /64).
TEST(ReplyBudgetTest, PortsOfOneAddressShareItsCredit) {
  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
  };
  const std::vector<Case> cases = {
      {"IPv4 ports", {At("198.51.100.9", 1), At("198.51.100.9", 2), At("198.51.100.9", 3)}},
      {"IPv6 hosts of a /64",
       {At("2001:db8:1:2::1", 1), At("2001:db8:1:2::ffff", 1), At("2001:db8:1:2:aa::5", 9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget;
    const Endpoint& first = c.endpoints.front();
    const size_t allowance = first.address().is_v4() ? budget.limits().firstContactBytesV4
                                                     : budget.limits().firstContactBytesV6;
    size_t bytes = 0;
    for (int round = 0; round < 100; ++round)
      for (const Endpoint& e : c.endpoints)
        if (budget.allow(e, 33, kStart + round)) bytes += Wire(e, 33);
    EXPECT_EQ(bytes, allowance / Wire(first, 33) * Wire(first, 33));
    EXPECT_EQ(budget.addressCount(), 1u);
  }
}

TEST(ReplyBudgetTest, EachEndpointGetsAtMostThirtyTwoAnswersASecond) {
  ReplyBudget budget;
  const Endpoint busy = At("198.51.100.9", 4000);
  // Plenty of credit.
  for (int i = 0; i < 100; ++i) budget.received(busy, 1000);
  size_t first = 0;
  for (int i = 0; i < 100; ++i) first += budget.allow(busy, 6, kStart + i * 1000);
  EXPECT_EQ(first, 32u);
  // Another port of the address has its own count; so does the next second.
  EXPECT_TRUE(budget.allow(At("198.51.100.9", 4001), 6, kStart + 100'000));
  size_t next = 0;
  for (int i = 0; i < 100; ++i) next += budget.allow(busy, 6, kStart + kSecond + i * 1000);
  EXPECT_EQ(next, 32u);
}

// Spoofed first contacts from random addresses, each paying for its own
// answer, at twice the process-wide cap: they get their share of the cap
// and no more, while the peers that talk to this one more than once (a
// joining peer from its second datagram on, a searcher, twenty viewers
// behind one address) are answered in full. Answers to everyone together
// stay within the cap, in number and in bytes.
TEST(ReplyBudgetTest, FirstContactsTakeAtMostTheirShareOfTheCap) {
  struct Case {
    const char* name;
    size_t answerBytes;
    size_t returningAddresses;  // each asking 20 times a second
  };
  const std::vector<Case> cases = {
      {"small answers, one returning address", 6, 1},
      {"large answers, one returning address", 100, 1},
      {"small answers, 40 returning addresses", 6, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget;
    const ReplyBudget::Limits limits = budget.limits();
    const size_t floodPerSecond = 2 * limits.answersPerSecond;
    // Each returning address has been heard from before.
    std::vector<Endpoint> returning;
    for (uint32_t a = 0; a < c.returningAddresses; ++a) {
      returning.push_back(V4Number(0xC6336400u + a, 4000));  // 198.51.100.x
      budget.received(returning.back(), 50);
    }
    size_t floodAnswered = 0, floodBytes = 0, returningAnswered = 0, returningAsked = 0;
    uint32_t spoofed = 0x0A000000u;  // 10.0.0.0 onwards: one datagram each
    for (int64_t second = 0; second < 5; ++second) {
      size_t answersThisSecond = 0, bytesThisSecond = 0;
      for (size_t i = 0; i < floodPerSecond; ++i) {
        const int64_t now =
            kStart + second * kSecond + int64_t(i) * kSecond / int64_t(floodPerSecond);
        const Endpoint e = V4Number(spoofed++, 5000);
        budget.received(e, 6);
        if (budget.allow(e, c.answerBytes, now)) {
          ++floodAnswered;
          floodBytes += Wire(e, c.answerBytes);
          ++answersThisSecond;
          bytesThisSecond += Wire(e, c.answerBytes);
        }
        if (i % (floodPerSecond / 20) == 0) {  // about 20 times a second
          for (const Endpoint& r : returning) {
            budget.received(r, 50);
            ++returningAsked;
            if (budget.allow(r, c.answerBytes, now)) {
              ++returningAnswered;
              ++answersThisSecond;
              bytesThisSecond += Wire(r, c.answerBytes);
            }
          }
        }
      }
      EXPECT_LE(answersThisSecond, limits.answersPerSecond);
      EXPECT_LE(bytesThisSecond, limits.answerBytesPerSecond);
    }
    EXPECT_EQ(returningAnswered, returningAsked);
    EXPECT_GT(floodAnswered, 0u);
    EXPECT_LE(floodAnswered, 5 * limits.firstContactAnswersPerSecond);
    EXPECT_LE(floodBytes, 5 * limits.firstContactAnswerBytesPerSecond);
  }
}

// However many first contacts arrive, an address that has talked to this
// Peer before is not forgotten for them, nor its credit: only the first
// contact idle longest makes room. Returning addresses make room for each
// other the same way, within their own limit.
TEST(ReplyBudgetTest, FirstContactsNeverPushOutAReturningAddress) {
  ReplyBudget::Limits limits;
  limits.maxAddresses = 100;
  limits.maxFirstContacts = 100;
  limits.answersPerSecond = 1'000'000;
  limits.firstContactAnswersPerSecond = 1'000'000;
  ReplyBudget budget(limits);
  const Endpoint searcher = At("198.51.100.9", 4000);
  budget.received(searcher, 6);
  budget.received(searcher, 6);
  ASSERT_TRUE(budget.isReturning(searcher));
  // The allowance spent.
  while (budget.allow(searcher, 33, kStart)) {
  }
  for (uint32_t i = 0; i < 10'000; ++i) budget.received(V4Number(0x0A000000u + i, 1), 6);
  EXPECT_TRUE(budget.isReturning(searcher));
  EXPECT_EQ(budget.addressCount(), 101u);
  EXPECT_FALSE(budget.allow(searcher, 33, kStart));  // still known, still spent

  // 100 other returning addresses, more recent: the searcher is the one
  // idle longest and is forgotten; back, it is a first contact again.
  for (uint32_t i = 0; i < 100; ++i) {
    budget.received(V4Number(0x0B000000u + i, 1), 6);
    budget.received(V4Number(0x0B000000u + i, 1), 6);
  }
  EXPECT_FALSE(budget.isReturning(searcher));
  EXPECT_TRUE(budget.allow(searcher, 33, kStart));
  EXPECT_EQ(budget.addressCount(), 200u);
}

// The tracker's list vouches for an endpoint: its address is a returning one
// at once (a first-contact flood does not
// hold back its answers), but it gets no credit by that.
TEST(ReplyBudgetTest, AVouchedAddressIsReturningWithoutCredit) {
  ReplyBudget::Limits limits;
  limits.firstContactAnswersPerSecond = 0;  // a flood has taken the share
  ReplyBudget budget(limits);
  const Endpoint joiner = At("198.51.100.77", 5000), stranger = At("198.51.100.78", 5000);
  budget.received(joiner, 5);
  budget.received(stranger, 5);
  EXPECT_FALSE(budget.allow(stranger, 33, kStart));
  EXPECT_FALSE(budget.allow(joiner, 33, kStart));
  budget.vouch(joiner);
  EXPECT_TRUE(budget.isReturning(joiner));
  size_t bytes = 0;
  while (budget.allow(joiner, 33, kStart)) bytes += Wire(joiner, 33);
  EXPECT_LE(bytes, limits.firstContactBytesV4 + 3 * Wire(joiner, 5));
  EXPECT_GT(bytes, 0u);
}

// What must stay within three times an address's own bytes (the Pongs that
// Relays will bring it, prepaid; answers to a Relay from nobody in
// particular) never takes its balance below zero, however it is mixed with
// answers that may spend the first-contact allowance; those still may.
TEST(ReplyBudgetTest, PrepaidAndEarnedOnlySendsStayWithinThreeTimesTheAddresssBytes) {
  for (const char* address : {"198.51.100.9", "2001:db8::9"}) {
    SCOPED_TRACE(address);
    ReplyBudget budget;
    const Endpoint victim = At(address, 4000);
    const size_t pong = victim.address().is_v4() ? 33 : 45;
    EXPECT_FALSE(budget.prepay(victim, pong));  // it sent nothing: none
    EXPECT_FALSE(budget.allow(victim, pong, kStart, ReplyBudget::Credit::kEarned));
    size_t in = 0, out = 0;
    for (int round = 0; round < 50; ++round) {
      budget.received(victim, 44);  // a RequestRelays naming 7 endpoints
      in += Wire(victim, 44);
      while (budget.prepay(victim, pong)) out += Wire(victim, pong);
      if (budget.allow(victim, pong, kStart + round, ReplyBudget::Credit::kEarned))
        out += Wire(victim, pong);
      EXPECT_LE(out, 3 * in);
    }
    EXPECT_GT(out, 2 * in);
    // The allowance is still there for answers that may spend it.
    size_t answered = 0;
    while (budget.allow(victim, pong, kStart + 100)) answered += Wire(victim, pong);
    const size_t allowance = victim.address().is_v4() ? budget.limits().firstContactBytesV4
                                                      : budget.limits().firstContactBytesV6;
    EXPECT_GT(answered, allowance - Wire(victim, pong) * 3);
    EXPECT_LE(out + answered, 3 * in + allowance);
  }
}

}  // namespace
}  // namespace p2p
