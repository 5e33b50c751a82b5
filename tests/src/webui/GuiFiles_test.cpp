#include "webui/gui_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "WebuiHarness.h"
#include "ZipWriter.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using webui_test::Answer;
using webui_test::Harness;

void GuiWrite(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(MimeTypeTest, Table) {
  struct Case {
    const char* path;
    const char* type;  // nullptr: none
  };
  const Case cases[] = {
      {"a.css", "text/css"},
      {"index.html", "text/html"},
      {"app.JS", "text/javascript"},
      {"favicon.ico", "image/x-icon"},
      {"f.ttf", "application/font-sfnt"},
      {"f.eot", "application/vnd.ms-fontobject"},
      {"font.woff", "application/font-woff"},
      {"font.woff2", "application/font-woff2"},
      {"i.PNG", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"readme", nullptr},
      {"a.b/c", nullptr},
      {"x.htm", nullptr},
      {"x.html.gz", nullptr},
      {"x.", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto type = mime_type(c.path);
    if (c.type == nullptr) {
      EXPECT_FALSE(type) << c.path;
    } else {
      ASSERT_TRUE(type) << c.path;
      EXPECT_EQ(*type, c.type) << c.path;
    }
  }
}

TEST(GuiPathTest, Confinement) {
  for (const char* ok : {"index.html", "static/js/main.js", "a..b", "..a/b", "./x", "a//b", "cd:"})
    EXPECT_TRUE(is_confined_webui_path(ok)) << ok;
  for (const char* refused :
       {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", "a\\b", "C:/x", "c:x", "C:"})
    EXPECT_FALSE(is_confined_webui_path(refused)) << refused;
}

class GuiFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  std::string ui() const { return dir.path(); }
  varno::test::TempDir dir{"webui-gui"};
};

TEST_F(GuiFilesTest, FolderWinsOverArchiveAndArchiveServesTheRest) {
  GuiWrite(dir.file("webui/index.html"), "folder index");
  ASSERT_TRUE(webui_test::WriteZip(
      dir.file("webui.zip"),
      {{"index.html", "zip index"}, {"static/js/main.js", "zip main"}, {"stored.txt", "stored"}}));
  EXPECT_EQ(load_webui_file(ui(), "index.html"), "folder index");
  EXPECT_EQ(load_webui_file(ui(), "static/js/main.js"), "zip main");
  EXPECT_EQ(load_webui_file(ui(), "INDEX.html"),
            "");  // folder: no such file; archive: case-sensitive
  EXPECT_EQ(load_webui_file(ui(), "missing"), "");
  EXPECT_EQ(load_webui_file(ui(), "static"), "");  // a folder is not a file
}

TEST_F(GuiFilesTest, ArchiveOnlyEntriesStoredAndDeflated) {
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(webui_test::WriteZip(dir.file("webui.zip"),
                                   {{"index.html", "zip index"}, {"big.js", big}}, 9));
  EXPECT_EQ(load_webui_file(ui(), "index.html"), "zip index");
  EXPECT_EQ(load_webui_file(ui(), "big.js"), big);
  EXPECT_EQ(load_webui_file(ui(), "INDEX.html"), "");
  EXPECT_EQ(load_webui_file(ui(), std::string(300, 'a')), "");
  ASSERT_TRUE(webui_test::WriteZip(dir.file("webui.zip"), {{"s.txt", "stored bytes"}}, 0));
  EXPECT_EQ(load_webui_file(ui(), "s.txt"), "stored bytes");
}

TEST_F(GuiFilesTest, EmptyFolderFileIsNotFoundEvenWhenTheArchiveHasIt) {
  GuiWrite(dir.file("webui/empty.js"), "");
  ASSERT_TRUE(webui_test::WriteZip(dir.file("webui.zip"), {{"empty.js", "zip"}}));
  EXPECT_EQ(load_webui_file(ui(), "empty.js"), "");
}

TEST_F(GuiFilesTest, CorruptArchiveEntryIsNotServed) {
  ASSERT_TRUE(webui_test::WriteZip(dir.file("webui.zip"), {{"a.txt", "stored content"}}, 0));
  // Flip a byte of the stored content: the checksum no longer matches.
  std::fstream f(dir.file("webui.zip"), std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find("stored content");
  ASSERT_NE(at, std::string::npos);
  f.seekp(std::streamoff(at));
  f.put('S');
  f.close();
  EXPECT_EQ(load_webui_file(ui(), "a.txt"), "");
  GuiWrite(dir.file("webui.zip"), "not a zip at all");
  EXPECT_EQ(load_webui_file(ui(), "a.txt"), "");
}

TEST_F(GuiFilesTest, NothingOutsideTheFolderIsOpened) {
  varno::test::TempDir outside("webui-outside");
  GuiWrite(outside.file("secret.txt"), "secret");
  GuiWrite(dir.file("secret.txt"), "ui dir secret");
  GuiWrite(dir.file("webui/inside.txt"), "inside");
  fs::create_directories(dir.file("webui/sub"));
  fs::create_symlink(outside.file("secret.txt"), dir.file("webui/out-abs.txt"));
  fs::create_symlink("../../" + fs::path(outside.path()).filename().string() + "/secret.txt",
                     dir.file("webui/sub/out-rel.txt"));
  fs::create_symlink(outside.path(), dir.file("webui/outdir"));
  fs::create_symlink("inside.txt", dir.file("webui/in-link.txt"));
  ASSERT_TRUE(webui_test::WriteZip(dir.file("webui.zip"), {{"../secret.txt", "zip dotdot"}}));
  EXPECT_EQ(load_webui_file(ui(), "inside.txt"), "inside");
  EXPECT_EQ(load_webui_file(ui(), "in-link.txt"), "inside");  // a link that stays inside
  EXPECT_EQ(load_webui_file(ui(), "out-abs.txt"), "");
  EXPECT_EQ(load_webui_file(ui(), "sub/out-rel.txt"), "");
  EXPECT_EQ(load_webui_file(ui(), "outdir/secret.txt"), "");
  EXPECT_EQ(load_webui_file(ui(), "../secret.txt"), "");
  EXPECT_EQ(load_webui_file(ui(), "sub/../../secret.txt"), "");
  EXPECT_EQ(load_webui_file(ui(), outside.file("secret.txt")), "");
  EXPECT_EQ(load_webui_file(ui(), "..\\secret.txt"), "");
}

TEST(GuiRoutesTest, AnswersThroughTheServer) {
  Harness h;
  GuiWrite(h.dir.file("webui/index.html"), "<html>folder</html>");
  GuiWrite(h.dir.file("webui/readme"), "plain");
  ASSERT_TRUE(
      webui_test::WriteZip(h.dir.file("webui.zip"), {{"app.JS", "js"}, {"font.woff2", "w2"}}));
  const Answer index = h.answer(h.request("GET", "/gui/index.html?v=3"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>folder</html>");
  EXPECT_EQ(index.header("Content-Type"), "text/html");
  EXPECT_EQ(index.order(),
            "Server,Accept-Version,Api-Port,Vary,Content-Type,Connection,Content-Length");
  EXPECT_EQ(h.answer(h.request("GET", "/gui/app.JS")).header("Content-Type"), "text/javascript");
  EXPECT_EQ(h.answer(h.request("GET", "/gui/font.woff2")).header("Content-Type"),
            "application/font-woff2");
  const Answer readme = h.answer(h.request("GET", "/gui/readme"));
  EXPECT_EQ(readme.status, 200);
  EXPECT_FALSE(readme.has("Content-Type"));
  for (const char* target :
       {"/gui/../varno.db", "/gui//etc/passwd", "/gui/%2e%2e/varno.db", "/gui/a\\..\\varno.db"}) {
    const Answer refused = h.answer(h.request("GET", target));
    EXPECT_EQ(refused.status, 404) << target;
    EXPECT_EQ(refused.body, "Not Found");
  }
}

}  // namespace
