#include "varno/localization.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

// Sets the language and folder for one test and restores "no language".
class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override {
    set_language("");
    set_localization_folder("localization");
  }
  void WriteLang(const std::string& language, const std::string& content) {
    std::ofstream(dir_.file(language + ".lang"), std::ios::binary) << content;
  }
  varno::test::TempDir dir_{"varno-lang"};
};

TEST(LocalizationHash, Fnv1aKnownValues) {
  EXPECT_EQ(translation_key_hash(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  // Published FNV-1a 64 test vectors.
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(translation_key_hash("a"), "af63dc4c8601ec8c");
  // Bytes, not characters: a zero byte counts.
  EXPECT_NE(fnv1a_64(std::string("a\0", 2)), fnv1a_64("a"));
}

TEST(LocalizationReader, Table) {
  const std::string key = "Streamer is online";
  const std::string h = translation_key_hash(key);
  const std::string other = translation_key_hash("something else");
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"separator kept", h + " Hallo\n", " Hallo"},
      {"tab separator kept", h + "\tHallo\n", "\tHallo"},
      {"several blanks kept", h + "   Hallo Welt  \n", "   Hallo Welt  "},
      {"no final line end", h + " Hallo", " Hallo"},
      {"crlf line end", h + " Hallo\r\n", " Hallo"},
      {"later line", other + " x\n\n\n" + h + " Zwei\n", " Zwei"},
      {"leading blanks before token", "   \t" + h + " Eins\n", " Eins"},
      {"first match wins", h + " Eins\n" + h + " Zwei\n", " Eins"},
      {"only the first token compared", other + " " + h + " nein\n", key},
      {"hash as later word of a line", "word " + h + "\n", key},
      {"uppercase hash differs", "CBF29CE484222325 x\n", key},
      {"longer token", h + "0 x\n", key},
      {"shorter token", h.substr(0, 15) + " x\n", key},
      {"token alone on a line", h + "\n", ""},
      {"token at end of file", h, key},
      {"rest of 4095 characters", h + " " + std::string(4094, 'x') + "\n",
       " " + std::string(4094, 'x')},
      {"rest of 4096 characters", h + " " + std::string(4095, 'x') + "\n", key},
      {"rest of 100000 characters", h + " " + std::string(100000, 'x'), key},
      {"overlong unrelated line skipped", other + std::string(10000, 'y') + "\n" + h + " ok\n",
       " ok"},
      {"huge token skipped", std::string(100000, 'z') + "\n" + h + " ok\n", " ok"},
      {"empty file", "", key},
      {"binary junk", std::string("\0\xff\n\0", 4) + h + " ok\n", key},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.file);
    const std::string got = translate_from(in, key);
    EXPECT_TRUE(got == c.expected)
        << c.name << ": got " << got.size() << " bytes: " << got.substr(0, 40);
  }
}

TEST(LocalizationReader, EmptyKeyHasItsOwnHash) {
  std::istringstream in("cbf29ce484222325 leer\n");
  EXPECT_EQ(translate_from(in, ""), " leer");
}

TEST_F(LocalizationTest, NoLanguageReturnsTheKeyWhetherOrNotTheFolderExists) {
  set_localization_folder(dir_.path());
  WriteLang("", translation_key_hash("Varno") + " X\n");
  EXPECT_EQ(translate("Varno"), "Varno");
  set_localization_folder(dir_.file("missing"));
  EXPECT_EQ(translate("Varno"), "Varno");
}

TEST_F(LocalizationTest, MissingLanguageFileReturnsTheKey) {
  set_localization_folder(dir_.path());
  set_language("de");
  EXPECT_EQ(current_language(), "de");
  EXPECT_EQ(translate("Streamer is online"), "Streamer is online");
}

TEST_F(LocalizationTest, LanguageIsAFileNameNeverAPath) {
  const std::string sub = dir_.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  set_localization_folder(sub);
  WriteLang("evil", translation_key_hash("Varno") + " outside\n");
  std::ofstream(sub + "/ok.lang") << translation_key_hash("Varno") + " inside\n";
  set_language("ok");
  EXPECT_EQ(translate("Varno"), " inside");
  for (const std::string& language :
       std::vector<std::string>{"../evil", "..\\evil", std::string("ok\0x", 4)}) {
    set_language(language);
    EXPECT_EQ(translate("Varno"), "Varno") << language;
  }
}

TEST_F(LocalizationTest, FileIsReadAnewOnEveryCall) {
  set_localization_folder(dir_.path());
  set_language("xx");
  WriteLang("xx", translation_key_hash("Varno") + " Eins\n");
  EXPECT_EQ(translate("Varno"), " Eins");
  WriteLang("xx", translation_key_hash("Varno") + " Zwei\n");
  EXPECT_EQ(translate("Varno"), " Zwei");
  set_language("xx");
  EXPECT_EQ(translate("Varno"), " Zwei");
}

TEST_F(LocalizationTest, ShippedFilesTranslateEveryTextTheProgramShows) {
  set_localization_folder(VARNO_LOCALIZATION_SOURCE_DIR);
  const std::vector<std::string> texts = {"Varno",
                                          "Streamer is online",
                                          "Disconnected from the streamer",
                                          "User Interface Failure",
                                          "Can't launch default browser",
                                          "E&xit"};
  set_language("en");
  for (const auto& text : texts) EXPECT_EQ(translate(text), " " + text);
  set_language("de");
  for (const auto& text : texts) {
    const std::string translated = translate(text);
    EXPECT_EQ(translated.rfind(' ', 0), 0u) << text;
    EXPECT_GT(translated.size(), 1u) << text;
  }
  EXPECT_EQ(translate("Streamer is online"), " Streamer ist online");
}

}  // namespace
