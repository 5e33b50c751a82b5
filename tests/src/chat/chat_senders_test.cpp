#include "varno/chat_senders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kHold = 600 * kSecond;

// A name's keys, as chat_name_key_digests would give them.
std::vector<std::string> Keys(const std::string& name) { return {"s" + name, "f" + name}; }

std::string Sender(const std::string& address, const std::string& app_id) {
  return address + "\n" + app_id;
}

TEST(ChatSenderTable, ANameStaysItsSendersWhileItIsAwayAndIsFreeAfterTheHold) {
  chat_sender_table table(4, 32, 1024, kHold);
  const std::string ann = Sender("10.0.0.1", "app-ann");
  const std::string other = Sender("10.0.0.2", "app-ann");  // the same app id elsewhere
  table.join(ann, "10.0.0.1", true, 0);
  ASSERT_FALSE(table.held_by_another(Keys("ann"), ann, 0));
  table.hold(ann, Keys("ann"));
  table.join(other, "10.0.0.2", true, 0);
  EXPECT_TRUE(table.held_by_another(Keys("ann"), other, 0));
  EXPECT_FALSE(table.held_by_another(Keys("ann"), ann, 0));

  // Two connections of one sender: the name stays while either is open.
  table.join(ann, "10.0.0.1", true, 1 * kSecond);
  table.leave(ann, 2 * kSecond);
  EXPECT_TRUE(table.held_by_another(Keys("ann"), other, 3 * kSecond));
  table.leave(ann, 4 * kSecond);
  EXPECT_EQ(table.away(), 1u);
  EXPECT_TRUE(table.held_by_another(Keys("ann"), other, 4 * kSecond + kHold - 1));
  // Back within the hold: the name is its own again, and the hold starts
  // anew from its next leave.
  table.join(ann, "10.0.0.1", true, 4 * kSecond + kHold - 1);
  EXPECT_EQ(table.away(), 0u);
  table.leave(ann, 5 * kSecond + kHold);
  EXPECT_TRUE(table.held_by_another(Keys("ann"), other, 5 * kSecond + 2 * kHold - 1));
  EXPECT_FALSE(table.held_by_another(Keys("ann"), other, 5 * kSecond + 2 * kHold));
  EXPECT_EQ(table.away(), 0u);
  EXPECT_EQ(table.held_keys(), 0u);

  // A sender of one connection only (no app id) leaves nothing behind.
  const std::string once = Sender("10.0.0.3", "#7");
  table.join(once, "10.0.0.3", false, 0);
  table.hold(once, Keys("zed"));
  table.leave(once, 1);
  EXPECT_FALSE(table.held_by_another(Keys("zed"), other, 1));
  EXPECT_EQ(table.senders(), 1u);  // `other`, still connected
}

TEST(ChatSenderTable, EachSenderHoldsItsNewestNames) {
  chat_sender_table table(2, 32, 1024, kHold);
  const std::string ann = Sender("10.0.0.1", "app-ann");
  const std::string bob = Sender("10.0.0.2", "app-bob");
  table.join(ann, "10.0.0.1", true, 0);
  table.join(bob, "10.0.0.2", true, 0);
  for (const char* name : {"one", "two", "one", "three"}) {
    ASSERT_FALSE(table.held_by_another(Keys(name), ann, 0)) << name;
    table.hold(ann, Keys(name));
  }
  // "one" again held nothing new: "one" went with the third name.
  EXPECT_FALSE(table.held_by_another(Keys("one"), bob, 0));
  EXPECT_TRUE(table.held_by_another(Keys("two"), bob, 0));
  EXPECT_TRUE(table.held_by_another(Keys("three"), bob, 0));
  EXPECT_EQ(table.held_keys(), 4u);
}

// What strangers can make the table keep is bounded, and churning through
// identities pushes out only the churner's own: an address with a few
// viewers away keeps them.
TEST(ChatSenderTable, SendersAwayAreBoundedPerAddressAndInAllWithoutPushingOutOthers) {
  constexpr size_t kPerAddress = 4;
  constexpr size_t kAll = 12;
  chat_sender_table table(4, kPerAddress, kAll, kHold);
  const std::string watcher = Sender("10.0.0.9", "watcher");
  table.join(watcher, "10.0.0.9", true, 0);
  auto leave_named = [&](const std::string& sender, const std::string& address, int64_t now) {
    table.join(sender, address, true, now);
    table.hold(sender, Keys("name of " + sender));
    table.leave(sender, now);
  };
  // An honest address: two viewers, away.
  leave_named(Sender("10.0.1.1", "ann"), "10.0.1.1", 0);
  leave_named(Sender("10.0.1.1", "bob"), "10.0.1.1", 0);
  // One address churns through 100 identities: it keeps its newest 4.
  for (int i = 0; i < 100; ++i)
    leave_named(Sender("10.0.2.1", "churn" + std::to_string(i)), "10.0.2.1", 1 + i);
  EXPECT_EQ(table.away(), 2u + kPerAddress);
  EXPECT_TRUE(table.held_by_another(Keys("name of " + Sender("10.0.2.1", "churn99")), watcher, 200));
  EXPECT_FALSE(table.held_by_another(Keys("name of " + Sender("10.0.2.1", "churn95")), watcher, 200));
  // Three addresses churn: the table stays at its bound, and an address
  // gives way only to one with more away, so the honest pair stays.
  for (int i = 0; i < 100; ++i)
    for (int a = 0; a < 3; ++a)
      leave_named(Sender("10.0.3." + std::to_string(a), "c" + std::to_string(i)),
                  "10.0.3." + std::to_string(a), 300 + i);
  EXPECT_EQ(table.away(), kAll);
  for (const char* app : {"ann", "bob"})
    EXPECT_TRUE(table.held_by_another(Keys("name of " + Sender("10.0.1.1", app)), watcher, 600))
        << app;
  // Bounded memory: away senders within bound, each with at most 4 names.
  EXPECT_LE(table.senders(), kAll + 1);
  EXPECT_LE(table.held_keys(), (kAll + 1) * 4 * 2);
}

// Many honest viewers behind one address (an office router) all leave at
// once, as when the stream's parameters change, and come back: each finds
// its name its own.
TEST(ChatSenderTable, AFullAddressOfViewersComingBackKeepsItsNames) {
  chat_sender_table table(4, 32, 1024, kHold);
  const std::string newcomer = Sender("10.0.0.2", "newcomer");
  table.join(newcomer, "10.0.0.2", true, 0);
  for (int i = 0; i < 32; ++i) {
    const std::string viewer = Sender("10.0.0.1", "viewer" + std::to_string(i));
    table.join(viewer, "10.0.0.1", true, 0);
    table.hold(viewer, Keys("viewer " + std::to_string(i)));
  }
  for (int i = 0; i < 32; ++i) table.leave(Sender("10.0.0.1", "viewer" + std::to_string(i)), kSecond);
  for (int i = 0; i < 32; ++i) {
    const std::string viewer = Sender("10.0.0.1", "viewer" + std::to_string(i));
    const std::vector<std::string> name = Keys("viewer " + std::to_string(i));
    EXPECT_TRUE(table.held_by_another(name, newcomer, 5 * kSecond)) << i;
    table.join(viewer, "10.0.0.1", true, 5 * kSecond);
    EXPECT_FALSE(table.held_by_another(name, viewer, 5 * kSecond)) << i;
  }
  EXPECT_EQ(table.away(), 0u);
}

}  // namespace
