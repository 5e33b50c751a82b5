// The chat server's limits in virtual time, and the UTF-8 repair of texts
// from the network.
#include "varno/chat_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varno/chat_text.hpp"

namespace {

constexpr int64_t kChatLimitsSecond = 1000000;

TEST(ChatText, IllFormedPartsBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "hello", "hello"},
      {"two to four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
      {"empty", "", ""},
      {"stray continuation", "a\x80z", "a" + fffd + "z"},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", fffd + fffd + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"cut three-byte sequence is one", "\xE2\x82z", fffd + "z"},
      {"cut four-byte sequence at the end is one", "ok\xF0\x9F\x8E", "ok" + fffd},
      {"the attack's user name", "\xff\xfe\xc0\xaf", fffd + fffd + fffd + fffd},
      {"NUL and controls stay", std::string("a\0\x01\x7f", 4), std::string("a\0\x01\x7f", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.in;
    EXPECT_EQ(make_valid_utf8(text), c.in != c.out);
    EXPECT_EQ(text, c.out);
    EXPECT_TRUE(is_valid_utf8_text(text));
    EXPECT_EQ(is_valid_utf8_text(c.in), c.in == c.out);
  }
}

TEST(ChatText, OnlyTheMessagesPresentTextsAreRepaired) {
  live::proto::ChatMessage message;
  message.set_username("\xFF");
  message.set_app_id("app");
  message.set_visible(true);
  EXPECT_TRUE(make_chat_message_valid_utf8(message));
  EXPECT_EQ(message.username(), "\xEF\xBF\xBD");
  EXPECT_FALSE(message.has_message());
  EXPECT_EQ(message.app_id(), "app");
  EXPECT_FALSE(make_chat_message_valid_utf8(message));
}

TEST(ChatText, BidiControlsAreRemovedAndNothingElse) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"right-to-left override and pop", "\u202Eremaerts\u202C", "remaerts"},
      {"the override alone", "\u202Eremaerts", "remaerts"},
      {"isolates around an override", "\u2068\u202Eremaerts\u202C\u2069", "remaerts"},
      {"embeddings", "\u202A\u202Bname\u202C\u202C", "name"},
      {"left-to-right override", "\u202Dname\u202C", "name"},
      {"left-to-right, right-to-left and first-strong isolates",
       "\u2066a\u2069\u2067b\u2069\u2068c\u2069", "abc"},
      {"marks", "\u200Ename\u200F", "name"},
      {"the Arabic letter mark", "\u061Cname", "name"},
      {"an app id that starts with an override", "\u202E0123456789abcdef", "0123456789abcdef"},
      // Neighbours in the code charts and other invisible characters stay:
      // the comparison of names sees past them, and they steer nothing.
      {"zero-width space and joiners stay", "a\u200Bb\u200Cc\u200Dd", "a\u200Bb\u200Cc\u200Dd"},
      {"line and paragraph separators stay", "a\u2028b\u2029c", "a\u2028b\u2029c"},
      {"the word joiner and invisible operators stay", "a\u2060b\u2062c\u2065d",
       "a\u2060b\u2062c\u2065d"},
      {"narrow no-break space stays", "a\u202Fb", "a\u202Fb"},
      // Right-to-left names are written in their own letters: they stay.
      {"an Arabic name", "\u0645\u062D\u0645\u062F \u0639\u0644\u064A",
       "\u0645\u062D\u0645\u062F \u0639\u0644\u064A"},
      {"a Hebrew name", "\u05D3\u05D5\u05D3 \u05DC\u05D5\u05D9",
       "\u05D3\u05D5\u05D3 \u05DC\u05D5\u05D9"},
      {"Arabic letters beside U+061C", "\u061B\u061C\u061D", "\u061B\u061D"},
      {"empty", "", ""},
      {"controls only", "\u202E\u202C\u2066\u2069\u200E", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.in;
    EXPECT_EQ(remove_bidi_controls(text), c.in != c.out);
    EXPECT_EQ(text, c.out);
  }
}

using chat_verdict = chat_connection_budget::verdict;

// Sends `count` lines of `bytes` at `per_second` from `start`; counts verdicts.
struct ChatBudgetOutcome {
  int passed = 0;
  int dropped = 0;
  int closed_at = -1;  // index of the line that closed the connection
};
ChatBudgetOutcome ChatBudgetSend(chat_connection_budget& budget, int count, size_t bytes, double per_second,
             int64_t start = 0) {
  ChatBudgetOutcome o;
  for (int i = 0; i < count; ++i) {
    const auto v = budget.admit(bytes, start + int64_t(i * kChatLimitsSecond / per_second));
    if (v == chat_verdict::pass) ++o.passed;
    if (v == chat_verdict::drop) ++o.dropped;
    if (v == chat_verdict::close) {
      o.closed_at = i;
      break;
    }
  }
  return o;
}

TEST(ChatConnectionBudget, RealChatPassesWholeAndFloodsAreDroppedThenClosed) {
  {
    SCOPED_TRACE("a fast typist: a 200-byte line every second for ten minutes");
    chat_connection_budget budget;
    const ChatBudgetOutcome o = ChatBudgetSend(budget, 600, 200, 1);
    EXPECT_EQ(o.passed, 600);
  }
  {
    SCOPED_TRACE("thirty lines queued before the connection stood, written at once");
    chat_connection_budget budget;
    EXPECT_EQ(ChatBudgetSend(budget, 30, 100, 1e6).passed, 30);
  }
  {
    SCOPED_TRACE("one longest line, then a short one after the pause it costs");
    chat_connection_budget budget;
    EXPECT_EQ(budget.admit(65540, 0), chat_verdict::pass);
    EXPECT_EQ(budget.admit(100, 20 * kChatLimitsSecond), chat_verdict::pass);
  }
  {
    SCOPED_TRACE("200-byte lines at 2.5 MB/s: the excess dropped, then the connection closed");
    chat_connection_budget budget;
    const ChatBudgetOutcome o = ChatBudgetSend(budget, 100000, 200, 12500);
    EXPECT_LE(o.passed, 31);
    EXPECT_GT(o.closed_at, 0);
    EXPECT_LT(o.closed_at, 120);
  }
  {
    SCOPED_TRACE("60 kB lines, unpaced: closed within a handful");
    chat_connection_budget budget;
    const ChatBudgetOutcome o = ChatBudgetSend(budget, 1000, 60004, 400);
    EXPECT_EQ(o.passed, 1);
    EXPECT_GT(o.closed_at, 0);
    EXPECT_LT(o.closed_at, 8);
  }
  {
    SCOPED_TRACE("twice the budget: the excess dropped, the connection kept");
    chat_connection_budget budget;
    const ChatBudgetOutcome o = ChatBudgetSend(budget, 2000, 50, 2 * chat_connection_budget::kLinesPerSecond);
    EXPECT_EQ(o.closed_at, -1);
    EXPECT_GT(o.dropped, 900);
    EXPECT_LT(o.passed, 1100);
    EXPECT_EQ(budget.dropped_lines(), uint64_t(o.dropped));
  }
}

// Senders of lines into a chat_relay_share, in virtual time: each sends a
// line of `bytes` every `interval_us` from its own address.
struct ChatShareSender {
  std::string address;
  double bytes;
  int64_t interval_us;
  int64_t next_us = 0;
  int sent = 0;
  int passed = 0;
  double passed_bytes = 0;
};

// Runs the senders for `seconds`, the lines in time order (ties in the
// senders' order).
void ChatShareRun(chat_relay_share& share, std::vector<ChatShareSender>& senders, int seconds,
                  int64_t start_us = 0) {
  const int64_t end_us = start_us + seconds * kChatLimitsSecond;
  for (auto& s : senders) s.next_us = std::max(s.next_us, start_us);
  for (;;) {
    ChatShareSender* due = nullptr;
    for (auto& s : senders)
      if (s.next_us < end_us && (!due || s.next_us < due->next_us)) due = &s;
    if (!due) return;
    ++due->sent;
    if (share.admit(due->address, due->bytes, due->next_us)) {
      ++due->passed;
      due->passed_bytes += due->bytes;
    }
    due->next_us += due->interval_us;
  }
}

// The flood of the attack: 32 connections of one address, each a 780-byte
// line five times a second (within its own connection's budget), as one
// sender of 160 lines a second.
ChatShareSender ChatShareFlood(const std::string& address) {
  return {address, 780 + 40, kChatLimitsSecond / 160};
}

TEST(ChatRelayShare, AnAddressFloodingWithManyConnectionsCannotCrowdOutTheOthers) {
  constexpr double kRate = 15625;  // 5% of a 2.5 Mbit/s stream
  {
    SCOPED_TRACE("the attack: one address floods, another speaks once a second");
    chat_relay_share share(kRate, 65536);
    std::vector<ChatShareSender> senders = {ChatShareFlood("10.0.0.1"),
                                            {"10.0.0.2", 80, kChatLimitsSecond}};
    ChatShareRun(share, senders, 120);
    EXPECT_EQ(senders[1].passed, senders[1].sent);
    // The flood gets what the other leaves, not more than the whole.
    EXPECT_LE(senders[0].passed_bytes + senders[1].passed_bytes, 65536 + kRate * 120 + 1000);
    EXPECT_GE(senders[0].passed_bytes, (kRate - 80) * 120 * 0.9);
    EXPECT_LT(senders[0].passed, senders[0].sent / 5);
  }
  {
    SCOPED_TRACE("two addresses flooding share the rate between them");
    chat_relay_share share(kRate, 65536);
    std::vector<ChatShareSender> senders = {ChatShareFlood("10.0.0.1"),
                                            {"10.0.0.2", 500, kChatLimitsSecond / 100}};
    ChatShareRun(share, senders, 120);
    const double total = senders[0].passed_bytes + senders[1].passed_bytes;
    EXPECT_GE(total, kRate * 120 * 0.9);
    EXPECT_NEAR(senders[0].passed_bytes / total, 0.5, 0.1);
  }
  {
    SCOPED_TRACE("a flood from a third address leaves the two quiet ones whole");
    chat_relay_share share(4096, 65536);
    std::vector<ChatShareSender> senders = {ChatShareFlood("10.0.0.1"),
                                            {"10.0.0.2", 120, 2 * kChatLimitsSecond},
                                            {"10.0.0.3", 300, 3 * kChatLimitsSecond}};
    ChatShareRun(share, senders, 300);
    EXPECT_EQ(senders[1].passed, senders[1].sent);
    EXPECT_EQ(senders[2].passed, senders[2].sent);
  }
}

TEST(ChatRelayShare, LongLinesLeaveNoDebtThatHoldsUpOthers) {
  chat_relay_share share(4096, 65536);
  // Two of the longest lines at once from two addresses: the first fits the
  // whole's burst, the second does not.
  EXPECT_TRUE(share.admit("10.0.0.1", 60004, 0));
  EXPECT_FALSE(share.admit("10.0.0.2", 60004, 1000));
  // Another's ordinary line right after goes out.
  EXPECT_TRUE(share.admit("10.0.0.3", 80, 2000));
  // A line longer than the whole burst passes from a full one, and leaves
  // no more debt than its excess (four bytes, paid back in a millisecond).
  chat_relay_share fresh(4096, 65536);
  EXPECT_TRUE(fresh.admit("10.0.0.1", 65540, 0));
  EXPECT_TRUE(fresh.admit("10.0.0.2", 80, kChatLimitsSecond / 10));
}

TEST(ChatRelayShare, HonestChatPassesWhole) {
  {
    SCOPED_TRACE("one busy address alone may use the whole rate");
    chat_relay_share share(4096, 65536);
    std::vector<ChatShareSender> senders = {{"10.0.0.1", 400, kChatLimitsSecond / 10}};
    ChatShareRun(share, senders, 600);
    EXPECT_EQ(senders[0].passed, senders[0].sent);
  }
  {
    SCOPED_TRACE("a crowd of 300 addresses, each a line every 30 s, all at the floor rate");
    chat_relay_share share(4096, 65536);
    std::vector<ChatShareSender> senders;
    for (int i = 0; i < 300; ++i)
      senders.push_back({"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 120,
                         30 * kChatLimitsSecond, i * kChatLimitsSecond / 10});
    ChatShareRun(share, senders, 600);
    for (const auto& s : senders) EXPECT_EQ(s.passed, s.sent) << s.address;
  }
  {
    SCOPED_TRACE("many viewers behind one address chat as one busy address");
    chat_relay_share share(4096, 65536);
    std::vector<ChatShareSender> senders = {{"192.0.2.1", 150, kChatLimitsSecond / 20},
                                            {"10.0.0.9", 150, 5 * kChatLimitsSecond}};
    ChatShareRun(share, senders, 300);
    EXPECT_EQ(senders[0].passed, senders[0].sent);
    EXPECT_EQ(senders[1].passed, senders[1].sent);
  }
  {
    SCOPED_TRACE("a burst of thirty lines queued before a connection stood");
    chat_relay_share share(4096, 65536);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(share.admit("10.0.0.1", 200, 1)) << i;
  }
}

TEST(ChatRelayShare, AddressesAreForgottenWhenIdleAndTheTableIsBounded) {
  chat_relay_share share(4096, 65536);
  for (int i = 0; i < 20000; ++i) share.admit("addr" + std::to_string(i), 10, int64_t(i) * 1000);
  EXPECT_LE(share.active_addresses(), chat_relay_share::kMaxAddresses);
  // Ten seconds of quiet and only the next sender counts.
  EXPECT_TRUE(share.admit("late", 10, 60 * kChatLimitsSecond));
  EXPECT_EQ(share.active_addresses(), 1u);
  // The rate follows the stream's bitrate.
  share.set_rate(8000, 60 * kChatLimitsSecond);
  EXPECT_EQ(share.rate(), 8000);
}

TEST(ChatSlotTable, NewConnectionsAlwaysGetInByEndingTheIdlest) {
  chat_slot_table table(6, 3);
  EXPECT_TRUE(table.admit(1, "a", 10).empty());
  EXPECT_TRUE(table.admit(2, "a", 20).empty());
  EXPECT_TRUE(table.admit(3, "a", 30).empty());
  // Connection 1 speaks: now 2 is the idlest of "a".
  table.touch(1, 40);
  EXPECT_EQ(table.admit(4, "a", 50), std::vector<uint64_t>{2});
  EXPECT_EQ(table.count_from("a"), 3u);
  EXPECT_TRUE(table.admit(5, "b", 60).empty());
  EXPECT_TRUE(table.admit(6, "c", 70).empty());
  EXPECT_TRUE(table.admit(7, "d", 80).empty());
  // All six taken: the idlest of all (3, since 30) gives way to an address
  // that holds none yet.
  EXPECT_EQ(table.admit(8, "e", 90), std::vector<uint64_t>{3});
  EXPECT_EQ(table.size(), 6u);
  EXPECT_FALSE(table.contains(3));
  // Ended connections free their slots; removing twice changes nothing.
  table.remove(4);
  table.remove(4);
  EXPECT_EQ(table.count_from("a"), 1u);
  EXPECT_TRUE(table.admit(9, "a", 100).empty());
  // 1100 idle connections from one address hold three slots at the end.
  for (uint64_t id = 100; id < 1200; ++id) table.admit(id, "x", int64_t(id) * 1000);
  EXPECT_EQ(table.count_from("x"), 3u);
  EXPECT_EQ(table.size(), 6u);
  EXPECT_TRUE(table.contains(1199));
}

}  // namespace
