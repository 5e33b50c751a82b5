// The page in headless Chromium against the real web server and REST routes
// on a temporary database: it loads, a channel is created through its form
// and its stream key and the RTMP address show, the settings form switches
// to dark mode and German (texts from the page's ".lang" files), the watch
// form follows a channel. The rows land in the database; a screenshot of the
// page is kept beside the test program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "WebuiHarness.h"
#include "media/support/HeadlessChromium.h"
#include "support/Subprocess.h"
#include "support/Wait.h"
#include "varno/localization.hpp"
#include "webui/session_routes.hpp"

namespace {

const std::string kPageSource = std::string(WEBUI_TEST_SCRIPTS) + "/../../../webui";

// Drives the page in a frame of the same origin, as a person would: fills the
// forms and presses their buttons, then stores what it saw under
// "page-result" in the page's store.
const char* const kPageDriver = R"(<!doctype html><html><body>
<iframe id="page" src="index.html" style="width:1280px;height:800px"></iframe>
<script>
(async () => {
  const info = await (await fetch('/api/token')).json();
  const report = (text) => fetch('/api/store/page-result', {method: 'PUT',
      headers: {'Authorization': 'Bearer ' + info.token, 'Content-Type': 'text/plain'}, body: text});
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const frame = document.getElementById('page');
  const doc = () => frame.contentDocument;
  const el = (id) => doc().getElementById(id);
  async function waitFor(what, predicate) {
    for (let i = 0; i < 300; ++i) {
      try { if (predicate()) return; } catch (e) {}
      await sleep(100);
    }
    throw new Error('timed out waiting for ' + what);
  }
  try {
    await waitFor('the page', () => doc().body.dataset.ready === 'true');
    const before = el('no-channels').hidden;
    el('channel-name').value = 'Night owls';
    el('channel-username').value = '\u0410\u043d\u0430';
    el('channel-about').value = 'Late shows';
    el('channel-create').focus();
    el('channel-create').click();
    await waitFor('the stream key', () => /^[0-9a-f]{64}$/.test(el('stream-key').value));
    const key = el('stream-key').value;
    const seen = ['key=' + key, 'rtmp=' + el('rtmp-address').value, 'title=' + el('channel-title').textContent,
                  'link=' + el('watch-link').value, 'emptyBefore=' + !before];

    el('tab-settings').click();
    el('darkmode').checked = true;
    el('locale').value = 'de';
    el('viewer-name').value = 'Ana';
    el('settings-form').requestSubmit();
    await waitFor('German texts', () => el('tab-live').textContent === 'Live gehen');
    seen.push('dark=' + doc().body.classList.contains('dark'), 'tab=' + el('tab-live').textContent);

    el('tab-watch').click();
    el('watch-key').value = 'magnet:?xt=urn:nuvrel:' + key + '&tr=127.0.0.1:3004';
    el('notice').textContent = '';
    el('watch-follow').click();
    await waitFor('the follow', () => /\S/.test(el('notice').textContent));
    seen.push('notice=' + el('notice').textContent);
    el('tab-live').click();
    report('ok ' + seen.join(' '));
  } catch (e) {
    report('failed ' + e + ' notice=' + el('notice').textContent + ' tab=' + el('tab-live').textContent + ' dark=' + doc().body.className);
  }
})();
</script></body></html>
)";

std::string PageTestExeFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  return boost::filesystem::path(path).parent_path().string();
}

TEST(PageTest, CreatesAChannelShowsItsKeyChangesSettingsAndFollows) {
  ASSERT_TRUE(varno::test::ProgramExists("chromium"))
      << "chromium is not installed (scripts/setup.sh installs it)";
  ASSERT_TRUE(boost::filesystem::exists(kPageSource + "/index.html")) << kPageSource;
  webui_test::Harness h;
  boost::filesystem::copy(kPageSource, h.dir.file("webui"),
                          boost::filesystem::copy_options::recursive);
  std::ofstream(h.dir.file("webui/test-driver.html")) << kPageDriver;
  session_routes routes(h.db.get(), nullptr, nullptr, h.page);
  h.server->set_route_groups(routes.groups());
  h.run();
  const std::string origin = "http://127.0.0.1:" + std::to_string(h.port());

  {
    varno::test::ChildProcess browser(varno::test::HeadlessChromiumCommand(
                                          h.dir.file("profile"), origin + "/gui/test-driver.html"),
                                      h.dir.file("chromium.log"));
    ASSERT_TRUE(browser.started());
    const bool reported = varno::test::WaitFor(
        [&] { return !h.db->read_ui_store("page-result").data.empty(); }, std::chrono::seconds(60));
    browser.stop();
    ASSERT_TRUE(reported)
        << varno::test::RunCommand("tail -n 30 " + h.dir.file("chromium.log")).output;
  }
  const std::string result = h.db->read_ui_store("page-result").data;
  ASSERT_EQ(result.rfind("ok ", 0), 0u) << result;

  // What the page showed is what the database holds.
  const auto channels = h.db->read_channels();
  ASSERT_EQ(channels.size(), 1u) << result;
  const std::string key = channels[0].at("stream_key");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  EXPECT_EQ(channels[0].at("name"), "Night owls");
  EXPECT_EQ(channels[0].at("username"), "\xd0\x90\xd0\xbd\xd0\xb0");
  EXPECT_NE(result.find("key=" + key), std::string::npos) << result;
  EXPECT_NE(result.find("rtmp=rtmp://127.0.0.1:1935/app"), std::string::npos) << result;
  EXPECT_NE(result.find("title=Night owls"), std::string::npos) << result;
  EXPECT_NE(result.find("link=magnet:?xt=urn:nuvrel:" + key + "&tr=127.0.0.1"), std::string::npos)
      << result;
  EXPECT_NE(result.find("emptyBefore=true"), std::string::npos) << result;

  const auto settings = h.db->read_settings();
  EXPECT_EQ(settings.at("locale"), "de");
  EXPECT_EQ(settings.at("darkmode"), "true");
  EXPECT_EQ(settings.at("viewer_name"), "Ana");
  EXPECT_NE(result.find("dark=true tab=Live gehen"), std::string::npos) << result;

  const auto follows = h.db->read_follows();
  ASSERT_EQ(follows.size(), 1u) << result;
  EXPECT_EQ(follows[0].at("stream_key"), key);
  EXPECT_EQ(follows[0].at("tracker_url"), "127.0.0.1:3004");
  EXPECT_NE(result.find("notice=Kanal gefolgt"), std::string::npos) << result;

  // The page as a person sees it now: dark, German, the channel and its key.
  const std::string screenshot = PageTestExeFolder() + "/webui_page.png";
  boost::filesystem::remove(screenshot);
  auto command =
      varno::test::HeadlessChromiumCommand(h.dir.file("profile2"), origin + "/gui/index.html");
  command.insert(command.end() - 1, {"--window-size=1280,900", "--virtual-time-budget=4000",
                                     "--screenshot=" + screenshot});
  std::string line;
  for (const auto& part : command) line += "'" + part + "' ";
  const auto shot = varno::test::RunCommand("timeout 60 " + line);
  ASSERT_TRUE(boost::filesystem::exists(screenshot)) << shot.output;
  EXPECT_GT(boost::filesystem::file_size(screenshot), 10000u) << screenshot;
}

// Every line of the page's language files carries the hash of a text the
// page shows, and every other language file translates exactly the English
// texts (no text missing, none left over).
TEST(PageTest, LanguageFilesHashTheirEnglishTexts) {
  auto read_hashes = [](const std::string& path, bool check_text) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::set<std::string> hashes;
    std::string line;
    while (std::getline(file, line)) {
      if (line.empty() || line[0] == '#') continue;
      EXPECT_GT(line.size(), 17u) << path << ": " << line;
      if (line.size() <= 17) continue;
      if (check_text) {
        EXPECT_EQ(line.substr(0, 16), translation_key_hash(line.substr(17))) << line;
      }
      EXPECT_TRUE(hashes.insert(line.substr(0, 16)).second) << path << ": twice " << line;
    }
    return hashes;
  };
  const std::set<std::string> english = read_hashes(kPageSource + "/lang/en.lang", true);
  EXPECT_GT(english.size(), 40u);
  int languages = 0;
  for (const auto& entry : boost::filesystem::directory_iterator(kPageSource + "/lang")) {
    if (entry.path().extension() != ".lang" || entry.path().filename() == "en.lang") continue;
    ++languages;
    EXPECT_EQ(read_hashes(entry.path().string(), false), english) << entry.path();
  }
  EXPECT_GE(languages, 1);
}

// The English texts the page shows: every data-i18n attribute of index.html
// and every string literal app.js hands to say() (its text argument),
// notice() or t() (their first). The page translates only through these.
std::string PageFile(const std::string& name) {
  std::ifstream file(kPageSource + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::set<std::string> PageTexts() {
  std::set<std::string> texts;
  const std::string html = PageFile("index.html");
  const std::regex attribute("data-i18n=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attribute);
       it != std::sregex_iterator(); ++it)
    texts.insert((*it)[1].str());

  const std::string js = PageFile("app.js");
  const std::regex call("\\b(say|notice|t)\\(");
  for (auto it = std::sregex_iterator(js.begin(), js.end(), call); it != std::sregex_iterator();
       ++it) {
    const size_t wanted = (*it)[1].str() == "say" ? 1 : 0;
    // Walks the call's arguments up to its closing parenthesis, keeping the
    // string literals of the wanted one.
    size_t argument = 0;
    int depth = 0;
    for (size_t i = it->position() + it->length(); i < js.size(); ++i) {
      const char c = js[i];
      if (c == '\'' || c == '"' || c == '`') {
        std::string literal;
        size_t j = i + 1;
        for (; j < js.size() && js[j] != c; ++j) {
          if (js[j] == '\\' && j + 1 < js.size()) ++j;
          literal += js[j];
        }
        if (argument == wanted && depth == 0) texts.insert(literal);
        i = j;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (depth-- == 0) break;
      } else if (c == ',' && depth == 0) {
        ++argument;
      }
    }
  }
  return texts;
}

// Every text the page shows has its line in the English file (which every
// other language file must then translate, see above).
TEST(PageTest, EveryTextThePageShowsIsInTheEnglishFile) {
  std::set<std::string> english;
  std::ifstream file(kPageSource + "/lang/en.lang");
  ASSERT_TRUE(file);
  for (std::string line; std::getline(file, line);)
    if (line.size() > 17 && line[0] != '#') english.insert(line.substr(17));
  const std::set<std::string> texts = PageTexts();
  EXPECT_GT(texts.size(), 40u);
  for (const std::string& text : texts)
    EXPECT_EQ(english.count(text), 1u) << "no line in en.lang for \"" << text << "\"";
  // Texts the page says in one place only, as a check of the reading above.
  EXPECT_EQ(texts.count("The broadcast has ended"), 1u);
  EXPECT_EQ(texts.count("Copied"), 1u);
  EXPECT_EQ(texts.count("Stream key or watch link"), 1u);
}

}  // namespace
