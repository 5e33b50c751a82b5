// Chat names compared as a reader sees them.
#include "varno/chat_names.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

struct ChatNamesCase {
  const char* what;
  std::string name;
};

// Repeats `piece` `count` times.
std::string ChatNamesRepeat(const std::string& piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ChatNames, LookAlikesOfANameReadAsIt) {
  ASSERT_EQ(chat_name_keys("streamer").size(), 2u);
  const ChatNamesCase look_alikes[] = {
      // The six of the attack.
      {"zero-width space inside", "stream\u200Ber"},
      {"no-break spaces around", "\u00A0streamer\u00A0"},
      {"Cyrillic s, e and a", "\u0455tr\u0435\u0430m\u0435r"},
      {"a fullwidth letter", "\uFF53treamer"},
      {"a soft hyphen", "strea\u00ADmer"},
      {"other case", "STREAMER"},
      // And others.
      {"zero-width space at the end", "streamer\u200B"},
      {"zero-width joiner and non-joiner", "str\u200Dea\u200Cmer"},
      {"word joiner and byte order mark", "\uFEFFstream\u2060er"},
      {"left-to-right and right-to-left marks", "\u200Estreamer\u200F"},
      {"a combining grapheme joiner", "strea\u034Fmer"},
      {"a variation selector", "streamer\uFE0F"},
      {"tag characters", "streamer\U000E0041\U000E007F"},
      {"a Hangul filler", "\u3164streamer"},
      {"figure, thin and ideographic spaces around", "\u2007\u2009streamer\u3000"},
      {"a tab and a line break around", "\tstreamer\n"},
      {"fullwidth throughout", "\uFF33\uFF34\uFF32\uFF25\uFF21\uFF2D\uFF25\uFF32"},
      {"mathematical bold letters",
       "\U0001D42C\U0001D42D\U0001D42B\U0001D41E\U0001D41A\U0001D426"
       "\U0001D41E\U0001D42B"},
      {"Cyrillic capital dze", "\u0405treamer"},
      {"Latin small capital s", "\uA731treamer"},
      {"r and n for m", "strearner"},
      {"a C1 control inside", "stre\u0090amer"},
  };
  for (const auto& c : look_alikes) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(chat_names_alike(c.name, "streamer"));
  }

  // Names with a blank: blanks of any kind and number are one blank.
  for (const std::string& name :
       {std::string("the  streamer"), std::string(" THE\u00A0\u00A0Streamer "),
        std::string("The\u202FStreamer"), std::string("The \u200B Streamer"),
        std::string("\u0422he \u0405tr\u0435\u0430m\u0435r")}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(chat_names_alike(name, "The Streamer"));
  }
  // Letters that read alike in either case, whichever script.
  const std::pair<const char*, const char*> pairs[] = {
      {"\u041C\u0430x", "Max"},  // Cyrillic capital em, small a
      {"MAX", "max"},
      {"Il", "ll"},    // capital I, small l
      {"IAN", "ian"},  // a capital I is still an i
      {"Bill", "BILL"},
      {"\u0410\u043D\u043D\u0430", "A\u043D\u043D\u0430"},       // Cyrillic and Latin A
      {"\u0412\u043B\u0430\u0434", "\u0432\u043B\u0430\u0434"},  // Cyrillic in either case
      {"0wen", "Owen"},                                          // digit zero
  };
  for (const auto& [a, b] : pairs) EXPECT_TRUE(chat_names_alike(a, b)) << a << " / " << b;
}

TEST(ChatNames, OrdinaryNamesKeepTheirOwnKeys) {
  const ChatNamesCase names[] = {
      {"accents", "Jos\u00E9"},
      {"without the accent", "Jose"},
      {"a combining accent", "streamer\u0301"},
      {"an umlaut", "Zo\u00EB"},
      {"German sharp s", "Stra\u00DFe"},
      {"Japanese", "\u5C71\u7530"},
      {"Russian", "\u0412\u043B\u0430\u0434\u0438\u043C\u0438\u0440"},
      {"Arabic", "\u0645\u062D\u0645\u062F"},
      {"Greek", "\u0391\u03B8\u03B7\u03BD\u03AC"},
      {"an emoji", "\U0001F600 fan"},
      {"another emoji", "\U0001F603 fan"},
      {"an emoji with a skin tone", "\U0001F44D\U0001F3FD"},
      {"a blank inside", "stream er"},
      {"letters spaced", "s t r e a m e r"},
      {"the streamer's name and more", "streamer2"},
      {"viewerB", "viewerB"},
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i].what);
    EXPECT_EQ(chat_name_keys(names[i].name).size(), 2u);
    EXPECT_FALSE(chat_names_alike(names[i].name, "streamer"));
    for (size_t j = 0; j < i; ++j)
      EXPECT_FALSE(chat_names_alike(names[i].name, names[j].name)) << names[j].what;
  }
  // The braille blank is a blank.
  EXPECT_TRUE(chat_names_alike("stream\u2800er", "stream er"));
}

TEST(ChatNames, NamesWithNothingVisibleAreShownAsTheStartOfTheAppId) {
  for (const std::string& name : {std::string(""), std::string(" "), std::string("\u200B\u00AD"),
                                  std::string("\u2062\u3164\u00A0")})
    EXPECT_TRUE(chat_name_keys(name).empty()) << name;
  const std::string app_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(chat_app_id_shown(app_id), "01234567");
  EXPECT_EQ(chat_shown_name_keys("\u200B", app_id), chat_name_keys("01234567"));
  EXPECT_EQ(chat_shown_name_keys("", "0123456789"), chat_name_keys("01234567"));
  EXPECT_TRUE(chat_names_alike("01234567", "O1234567"));  // letter O and digit zero
  EXPECT_EQ(chat_shown_name_keys("ann", app_id), chat_name_keys("ann"));
  EXPECT_EQ(chat_app_id_shown("ab"), "ab");
  // Eight UTF-16 code units, as the page's slice counts them.
  EXPECT_EQ(chat_app_id_shown("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"),
            "\U0001F600\U0001F600\U0001F600\U0001F600");
}

// What a page shows of a name: nothing that shows nothing, blanks as one
// space, none at the ends; the rest as sent. It reads as the name does.
TEST(ChatNames, ShownNamesHoldNoBlanksOrInvisibleCharactersBeyondOneSpace) {
  const struct {
    const char* what;
    std::string name;
    std::string shown;
  } cases[] = {
      {"braille blanks after", "Ann" + ChatNamesRepeat("\u2800", 190), "Ann"},
      {"a word joiner alone", "\u2060", ""},
      {"a Hangul filler alone", "\u3164", ""},
      {"ideographic spaces inside", "Ann" + ChatNamesRepeat("\u3000", 40) + "Lee", "Ann Lee"},
      {"Hangul choseong and jungseong fillers", "\u115F\u1160Zed", "Zed"},
      {"zero-width characters and marks", "\u200BA\u200Dn\u200En\uFEFF", "Ann"},
      {"line and paragraph separators", "Ann\u2028\u2029Lee", "Ann Lee"},
      {"tag characters", "Ann\U000E0041\U000E007F", "Ann"},
      {"fullwidth letters stay", "\uFF21nn", "\uFF21nn"},
      {"Cyrillic letters stay", "\u0410nn", "\u0410nn"},
      // Emoji sequences keep what makes them one picture, once.
      {"a woman technologist", "Ana \U0001F469\u200D\U0001F4BB", "Ana \U0001F469\u200D\U0001F4BB"},
      {"with a skin tone", "\U0001F469\U0001F3FD\u200D\U0001F4BB", "\U0001F469\U0001F3FD\u200D\U0001F4BB"},
      {"a red heart", "\u2764\uFE0F Bea", "\u2764\uFE0F Bea"},
      {"a keycap", "1\uFE0F\u20E3", "1\uFE0F\u20E3"},
      {"the flag of England", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
      {"joiners after a letter", "Ann" + ChatNamesRepeat("\u200D", 100), "Ann"},
      {"joiners between pictographs: one stays", "\U0001F469" + ChatNamesRepeat("\u200D", 100) + "\U0001F4BB",
       "\U0001F469\u200D\U0001F4BB"},
      {"a joiner after a blank", "\U0001F469 \u200D\U0001F4BB", "\U0001F469 \U0001F4BB"},
      {"variation selectors after an emoji", "\u2764" + ChatNamesRepeat("\uFE0F", 100), "\u2764\uFE0F"},
      {"a variation selector after a letter", "A\uFE0Fnn", "Ann"},
      {"tags after a flag", "\U0001F3F4" + ChatNamesRepeat("\U000E0061", 100) + "\U000E007F",
       "\U0001F3F4\U000E0061\U000E0061\U000E0061\U000E0061\U000E0061\U000E0061\U000E007F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chat_name_shown(c.name), c.shown);
    EXPECT_EQ(chat_name_keys(chat_name_shown(c.name)), chat_name_keys(c.name));
  }
}

// The mark a name reads as ending in, however it is written.
TEST(ChatNames, AMarkIsReadFromTheKeysOfAnyWayOfWritingIt) {
  const auto marks = [](const std::string& name) {
    std::vector<std::string> read;
    for (const auto& key : chat_name_keys(name)) read.push_back(chat_name_key_mark(key));
    return read;
  };
  using marks_read = std::vector<std::string>;
  EXPECT_EQ(marks("Ann (0a1b2c)"), (marks_read{"0a1b2c", "0a1b2c"}));
  EXPECT_EQ(marks("Ann(0A1B2C)"), (marks_read{"0a1b2c", "0a1b2c"}));
  EXPECT_EQ(marks("Ann \uFF080a1b2c\uFF09"), (marks_read{"0a1b2c", "0a1b2c"}));
  EXPECT_EQ(marks("Ann (Oa1b2c)"), (marks_read{"0a1b2c", "0a1b2c"}));       // letter O
  EXPECT_EQ(marks("Ann (0\u0430lb2\u0441)"), (marks_read{"0a1b2c", "0a1b2c"}));
  // A Cyrillic capital soft sign reads as a b where the skeleton comes first.
  EXPECT_EQ(marks("Ann (0a1\u042C2c)"), (marks_read{"0a1b2c", ""}));
  EXPECT_EQ(marks("Ann (0a\u200B1b2c)"), (marks_read{"0a1b2c", "0a1b2c"}));
  // A capital I reads as a one where the skeleton comes first.
  EXPECT_EQ(marks("Ann (0aIb2c)"), (marks_read{"0a1b2c", ""}));
  EXPECT_EQ(marks("(123456)"), (marks_read{"123456", "123456"}));
  for (const std::string& name : {std::string("Ann"), std::string("Ann (friend)"),
                                  std::string("Ann (0a1b2c) x"), std::string("Ann ()"),
                                  std::string("Ann (0a 1b2c)"), std::string("Ann 0a1b2c)")})
    EXPECT_EQ(marks(name), (marks_read{"", ""})) << name;
  EXPECT_EQ(chat_name_key_mark(""), "");
  EXPECT_EQ(chat_name_key_mark("s)"), "");
  EXPECT_EQ(chat_name_key_mark("s()"), "");
}

TEST(ChatNames, HostileNamesCostBoundedWork) {
  // Invisible padding however long is still removed.
  EXPECT_EQ(chat_name_keys(ChatNamesRepeat("\u200B", 20000) + "streamer"),
            chat_name_keys("streamer"));
  EXPECT_EQ(
      chat_name_keys(ChatNamesRepeat("\u00A0", 30000) + "streamer" + ChatNamesRepeat(" ", 1000)),
      chat_name_keys("streamer"));
  // Look-alikes within the first kMaxSkeletonCodePoints code points meet.
  const std::string latin(kMaxSkeletonCodePoints, 'a');
  const std::string cyrillic = ChatNamesRepeat("\u0430", kMaxSkeletonCodePoints);
  EXPECT_TRUE(chat_names_alike(cyrillic, latin));
  // Beyond them a name is only folded: far longer than any page shows.
  EXPECT_FALSE(chat_names_alike(cyrillic + "\u0430", latin + "a"));
  EXPECT_TRUE(chat_names_alike(cyrillic + "B", latin + "b"));
  // The longest name a frame carries, of letters that all have skeletons.
  const std::string longest = ChatNamesRepeat("\u0455\u0435", 65536 / 4);
  EXPECT_EQ(chat_name_keys(longest).size(), 2u);
  // Bytes that are not UTF-8 read as U+FFFD.
  EXPECT_EQ(chat_name_keys("\xFF\xFE"), chat_name_keys("\uFFFD\uFFFD"));
  EXPECT_EQ(chat_name_keys(std::string("a\0b", 3)), chat_name_keys("ab"));
}

TEST(ChatNames, KeysAreKeptAsDigestsOfFixedSize) {
  // The longest name the chat server looks at, of the character that NFKC
  // makes longest (18 letters): its keys are many times the name's size,
  // their digests are not.
  const std::string longest = ChatNamesRepeat("\uFDFA", 600 / 3);
  const auto keys = chat_name_keys(longest);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_GT(keys[0].size(), 5 * longest.size());
  for (const std::string& name : {longest, std::string("a"), std::string("streamer")}) {
    for (const auto& digest : chat_name_key_digests(chat_name_keys(name))) {
      EXPECT_EQ(digest.size(), 1 + kChatNameDigestBytes);
    }
  }
  // Names that read alike have a digest in common, others none.
  const auto digests = [](const std::string& name) {
    return chat_name_key_digests(chat_name_keys(name));
  };
  EXPECT_EQ(digests("\u0455tr\u0435\u0430m\u0435r")[0], digests("streamer")[0]);
  EXPECT_EQ(digests("IAN")[1], digests("ian")[1]);
  for (const auto& a : digests("streamer"))
    for (const auto& b : digests("streamers")) EXPECT_NE(a, b);
  // The kind stays apart: a key of one kind never meets one of the other.
  EXPECT_EQ(digests("streamer")[0][0], 's');
  EXPECT_EQ(digests("streamer")[1][0], 'f');
  EXPECT_TRUE(chat_name_key_digests({}).empty());
}

}  // namespace
