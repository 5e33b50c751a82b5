#include "tray_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TrayTexts, CutsCountCharactersNotBytes) {
  struct CutCase {
    const char* name;
    std::string text;
    size_t limit;
    std::string expected;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::string snowman = "\xe2\x98\x83";
  const std::string emoji = "\xf0\x9f\x98\x80";
  const std::string replacement = "\xef\xbf\xbd";
  const std::vector<CutCase> cases = {
      {"short ASCII stays", "Varno", 63, "Varno"},
      {"64 ASCII to 63", std::string(64, 'a'), 63, std::string(63, 'a')},
      {"exactly 63 stays", std::string(63, 'a'), 63, std::string(63, 'a')},
      {"two-byte letters", Repeat(e_acute, 70), 63, Repeat(e_acute, 63)},
      {"three-byte signs", Repeat(snowman, 300), 255, Repeat(snowman, 255)},
      {"four-byte signs", Repeat(emoji, 200), 127, Repeat(emoji, 127)},
      {"cut never splits a sequence", "ab" + snowman, 3, "ab" + snowman},
      {"stray byte becomes U+FFFD",
       "a\xff"
       "b",
       63, "a" + replacement + "b"},
      {"truncated sequence at the end", "a\xe2\x98", 63, "a" + replacement + replacement},
      {"overlong form refused", "\xc0\xaf", 63, replacement + replacement},
      {"surrogate refused", "\xed\xa0\x80", 63, replacement + replacement + replacement},
      {"empty", "", 63, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.limit), c.expected) << c.name;
}

TEST(TrayTexts, NotificationTitleTextAndTooltipLimits) {
  const std::string title(64, 't');
  const std::string text(256, 'x');
  const notification_texts cut = make_notification_texts(title, text);
  EXPECT_EQ(cut.title, std::string(63, 't'));
  EXPECT_EQ(cut.text, std::string(255, 'x'));
  EXPECT_EQ(cut.tooltip, std::string(127, 'x'));
  const notification_texts short_ones = make_notification_texts("Varno", "Streamer is online");
  EXPECT_EQ(short_ones.title, "Varno");
  EXPECT_EQ(short_ones.text, "Streamer is online");
  EXPECT_EQ(short_ones.tooltip, "Streamer is online");
}

TEST(TrayTexts, ExitItemAndItsMnemonic) {
  EXPECT_EQ(tray_exit_text(false, 4321), "E&xit");
  EXPECT_EQ(tray_exit_text(true, 4321), "E&xit (4321)");
  struct MnemonicCase {
    std::string text;
    std::string expected;
  };
  const std::vector<MnemonicCase> cases = {
      {"E&xit", "E_xit"},
      {"E&xit (4321)", "E_xit (4321)"},
      {"&Beenden", "_Beenden"},
      {"Fish && Chips", "Fish & Chips"},
      {"snake_case", "snake__case"},
      {"trailing&", "trailing"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk_mnemonic(c.text), c.expected) << c.text;
}

}  // namespace
