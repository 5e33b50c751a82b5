// Headless Chromium as the page: it loads /gui/index.html from a fixture
// webui.zip through the program's host mapping and writes to the store with
// the token; a page from another loopback origin is refused.
#include <gtest/gtest.h>

#include <string>

#include "WebuiHarness.h"
#include "ZipWriter.h"
#include "media/support/HeadlessChromium.h"
#include "media/support/TestHttpServer.h"
#include "support/RecordingLogger.h"
#include "support/Subprocess.h"
#include "support/Wait.h"

namespace {

using webui_test::Harness;

const char* const kChromiumIndexPage = R"(<!doctype html>
<html><head><title>Varno</title><script src="app.js"></script></head><body></body></html>
)";

const char* const kChromiumAppScript = R"((async () => {
  const info = await (await fetch('/api/token')).json();
  await fetch('/api/store/chromium-result', {
    method: 'PUT',
    headers: {'Authorization': 'Bearer ' + info.token, 'Content-Type': 'text/plain'},
    body: 'stored by ' + location.origin});
})();
)";

// The same write from a page of another origin, with the real token written
// into the page.
std::string ChromiumCrossOriginPage(const std::string& token) {
  return R"(<!doctype html><html><body><script>
(async () => {
  let result;
  try {
    const put = await fetch('http://varno.localhost/api/store/cross-origin', {
      method: 'PUT', headers: {'Authorization': 'Bearer )" +
         token + R"(', 'Content-Type': 'text/plain'},
      body: 'stored by another origin'});
    result = 'status=' + put.status;
  } catch (e) {
    result = 'refused=' + encodeURIComponent(String(e));
  }
  fetch('/result?' + result);
})();
</script></body></html>
)";
}

std::vector<std::string> ChromiumCommand(const std::string& profile, uint16_t port,
                                         const std::string& url) {
  auto command = varno::test::HeadlessChromiumCommand(profile, url);
  command.insert(command.end() - 1,
                 "--host-resolver-rules=MAP varno.localhost 127.0.0.1:" + std::to_string(port));
  return command;
}

TEST(WebuiChromiumTest, PageFromTheArchiveWritesWithTheTokenAndOtherOriginsAreRefused) {
  ASSERT_TRUE(varno::test::ProgramExists("chromium"))
      << "chromium is not installed (scripts/setup.sh installs it)";
  varno::test::ScopedRecordingLogger log(basis::log::kDebug);
  Harness h;
  ASSERT_TRUE(webui_test::WriteZip(h.dir.file("webui.zip"), {{"index.html", kChromiumIndexPage},
                                                             {"app.js", kChromiumAppScript}}));
  h.run();

  {
    varno::test::ChildProcess browser(
        ChromiumCommand(h.dir.file("profile"), h.port(), "http://varno.localhost/gui/index.html"),
        h.dir.file("chromium.log"));
    ASSERT_TRUE(browser.started());
    const bool stored =
        varno::test::WaitFor([&] { return !h.db->read_ui_store("chromium-result").data.empty(); },
                             std::chrono::seconds(60));
    browser.stop();
    EXPECT_TRUE(stored)
        << varno::test::RunCommand("tail -n 30 " + h.dir.file("chromium.log")).output;
  }
  EXPECT_EQ(h.db->read_ui_store("chromium-result").data, "stored by http://varno.localhost");
  EXPECT_TRUE(log->contains("webui answer: GET /gui/index.html 200"));
  EXPECT_TRUE(log->contains("webui answer: GET /gui/app.js 200"));
  EXPECT_TRUE(log->contains("webui answer: PUT /api/store/chromium-result 200"));

  varno::test::TestHttpServer other(ChromiumCrossOriginPage(h.token()), "");
  {
    varno::test::ChildProcess browser(
        ChromiumCommand(h.dir.file("profile2"), h.port(), other.url("/")),
        h.dir.file("chromium2.log"));
    ASSERT_TRUE(browser.started());
    const auto result = other.waitForResult(std::chrono::seconds(60));
    browser.stop();
    ASSERT_TRUE(result.has_value())
        << varno::test::RunCommand("tail -n 30 " + h.dir.file("chromium2.log")).output;
    EXPECT_EQ(result->rfind("refused=", 0), 0u) << *result;
  }
  // The browser's preflight was refused with 403 and the write never came.
  EXPECT_TRUE(log->contains("webui answer: OPTIONS /api/store/cross-origin 403"));
  EXPECT_FALSE(log->contains("webui answer: PUT /api/store/cross-origin"));
  EXPECT_TRUE(h.db->read_ui_store("cross-origin").data.empty());
}

}  // namespace
