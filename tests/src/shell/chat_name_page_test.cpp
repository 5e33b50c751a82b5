// The chat name of a page beside the streamer: a named instance in the
// streamer's own folder ("-cn friend") shares the streamer's database, so
// its settings' "Your name in chat" and its channels are the streamer's, and
// the streamer's chat server takes no line under the streamer's names. The
// friend's page, in headless Chromium with its default settings, watches the
// streamer's broadcast (ffmpeg publishing) and sends a line: it reaches the
// streamer under a name of the friend's own, the page asks for that name
// before the first line and says plainly why, refuses the streamer's name
// (in other case) with the same reason, keeps the chosen name for its next
// lines and its next start, and leaves the streamer's own name as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"
#include "support/devtools_page.h"
#include "support/program_pages.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;

const char* const kChatNameTracker = "127.0.0.1:3004";

// Sets the value of the page's input `id` and submits the form `form`.
std::string chat_name_submit(const varno::test::devtools_page& page, const std::string& id,
                             const std::string& value, const std::string& form) {
  return page.eval("(() => { document.getElementById('" + id +
                   "').value = " + nlohmann::json(value).dump() + "; document.getElementById('" +
                   form + "').requestSubmit(); return 'submitted'; })()");
}

std::string chat_name_shown(const std::string& id) {
  return "(() => { const e = document.getElementById('" + id +
         "'); return !e ? 'not there' : e.checkVisibility() ? e.textContent : 'not shown'; })()";
}

TEST(ChatNamePage, AFriendInTheStreamersFolderChatsUnderANameOfItsOwn) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl", "sqlite3"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-chatnamepage");
        program_pages::stage stage(dir, kChatNameTracker, {"-enablechatserver"});
        ASSERT_EQ(stage.ready(), "");
        program_pages::instance& streamer = stage.streamer;

        // The streamer's names: its channel's user name and its name in chat.
        const auto channel = nlohmann::json::parse(
            streamer.post("channels", nlohmann::json{{"name", "Abendschau"},
                                                     {"username", "ana"},
                                                     {"tracker_url", kChatNameTracker}}
                                          .dump()),
            nullptr, false);
        const std::string key = channel.is_object() ? channel.value("stream_key", "") : "";
        ASSERT_EQ(key.size(), 64u) << channel.dump();
        const std::string token =
            nlohmann::json::parse(streamer.get("token"), nullptr, false).value("token", "");
        EXPECT_EQ(varno::test::RunCommand(
                      "curl -s -f -o /dev/null -X PUT -H " +
                      program_pages::quote("Authorization: Bearer " + token) +
                      " -H 'Content-Type: application/json' --data-binary " +
                      program_pages::quote(R"({"viewer_name": "Ana Lima", "locale": "en"})") + " " +
                      program_pages::quote(streamer.origin() + "/api/settings"))
                      .exitCode,
                  0);
        auto stored_viewer_name = [&] {
          return varno::test::RunCommand("sqlite3 " + streamer.file("varno.db") +
                                         " 'select viewer_name from settings'")
              .output;
        };
        EXPECT_EQ(stored_viewer_name(), "Ana Lima\n");

        // The friend: a named instance in the streamer's folder.
        program_pages::instance friend_instance(dir, "streamer", VARNO_PROGRAM_DIR,
                                                kChatNameTracker, {"-cn", "friend"});
        ASSERT_TRUE(friend_instance.wait_until_serving())
            << program_pages::tail(friend_instance.own_file("varno.log"));
        const std::string friend_app_id =
            nlohmann::json::parse(friend_instance.get("token"), nullptr, false).value("app_id", "");
        ASSERT_EQ(friend_app_id.size(), 32u);
        EXPECT_NE(friend_app_id,
                  nlohmann::json::parse(streamer.get("token"), nullptr, false).value("app_id", ""));

        auto camera =
            std::make_unique<ChildProcess>(program_pages::camera(key), dir.file("ffmpeg.log"));
        const std::string profile = dir.file("profile");
        auto browser = std::make_unique<ChildProcess>(
            varno::test::devtools_default_policy_chromium_command(
                profile, friend_instance.origin() + "/gui/index.html"),
            dir.file("chromium.log"));
        const varno::test::devtools_page page(profile);
        ASSERT_TRUE(page.record()) << program_pages::tail(dir.file("chromium.log"));
        auto diagnose = [&] {
          return page.eval("JSON.stringify({notices: window.recorded.notices, form: " +
                           chat_name_shown("viewer-name-form") +
                           ", state: " + chat_name_shown("viewer-name-state") +
                           ", chat: " + chat_name_shown("viewer-chat-state") + "})") +
                 "\n" + program_pages::tail(streamer.own_file("varno.log")) +
                 program_pages::tail(friend_instance.own_file("varno.log"));
        };
        // What the streamer's log says of lines its chat server refused.
        auto refusals = [&] {
          return varno::test::RunCommand("grep 'chat line refused' " +
                                         program_pages::quote(streamer.own_file("varno.log")))
              .output;
        };

        EXPECT_EQ(page.eval("(() => { document.getElementById('tab-watch').click();"
                            " document.getElementById('watch-key').value = '" +
                            key + "'; document.getElementById('watch-tracker').value = '" +
                            kChatNameTracker +
                            "'; document.getElementById('watch-form').requestSubmit();"
                            " return 'watching'; })()"),
                  "watching");
        // The friend's chat client reaches the streamer's chat server.
        EXPECT_EQ(
            page.wait_for("document.getElementById('viewer-chat-state').hidden", "true", 120s),
            "true")
            << diagnose();

        // The lines the streamer's page gets (GET messages takes them).
        std::vector<nlohmann::json> received;
        auto take_streamer_lines = [&] {
          const auto answer =
              nlohmann::json::parse(streamer.get("messages?sender=streamer"), nullptr, false);
          if (answer.is_object() && answer["data"].is_array())
            for (const auto& line : answer["data"]) received.push_back(line);
        };
        auto line_of = [&](const std::string& text) {
          take_streamer_lines();
          for (const auto& line : received)
            if (line.value("message", "") == text) return line;
          return nlohmann::json();
        };

        // The first line: the page's default name would be the streamer's.
        const std::string first = "hello from the friend";
        EXPECT_EQ(chat_name_submit(page, "viewer-chat-text", first, "viewer-chat-form"),
                  "submitted");
        const std::string asked =
            "Your name in chat is the streamer's own here, and the streamer's chat takes no "
            "lines under it. Choose a name for this chat: your message is sent under it.";
        const std::string refused =
            "The streamer's chat takes no lines under the streamer's own name. Choose another "
            "name.";
        varno::test::WaitFor(
            [&] {
              return line_of(first).is_object() ||
                     page.eval(chat_name_shown("viewer-name-state")) == asked;
            },
            60s);
        if (!line_of(first).is_object()) {
          EXPECT_EQ(page.eval(chat_name_shown("viewer-name-state")), asked) << diagnose();
          // The streamer's user name in other case: the page says why not,
          // and the line stays waiting in its field.
          EXPECT_EQ(chat_name_submit(page, "viewer-chat-name", "ANA", "viewer-name-form"),
                    "submitted");
          EXPECT_EQ(page.wait_for(chat_name_shown("viewer-name-state"), refused), refused)
              << diagnose();
          EXPECT_EQ(page.eval("document.getElementById('viewer-chat-text').value"), first);
          EXPECT_EQ(chat_name_submit(page, "viewer-chat-name", "Bea", "viewer-name-form"),
                    "submitted");
        }
        nlohmann::json line;
        ASSERT_TRUE(varno::test::WaitFor([&] { return (line = line_of(first)).is_object(); }, 60s))
            << "received: " << nlohmann::json(received).dump() << "\nrefused: " << refusals()
            << diagnose();
        EXPECT_EQ(line.value("username", ""), "Bea") << line.dump();
        EXPECT_EQ(line.value("app_id", ""), friend_app_id) << line.dump();
        EXPECT_EQ(refusals(), "");
        EXPECT_EQ(page.wait_for(chat_name_shown("viewer-name-state"), "not shown"), "not shown");
        EXPECT_EQ(page.eval("document.getElementById('viewer-chat-text').value"), "");

        // The next line goes under the chosen name without a question.
        const std::string second = "and a second line";
        EXPECT_EQ(chat_name_submit(page, "viewer-chat-text", second, "viewer-chat-form"),
                  "submitted");
        ASSERT_TRUE(varno::test::WaitFor([&] { return (line = line_of(second)).is_object(); }, 60s))
            << "received: " << nlohmann::json(received).dump() << "\nrefused: " << refusals()
            << diagnose();
        EXPECT_EQ(line.value("username", ""), "Bea") << line.dump();

        // The friend's page keeps its name across a new start of the page;
        // the streamer's own name in chat is as it was.
        EXPECT_EQ(page.eval("(() => { location.reload(); return 'reloaded'; })()"), "reloaded");
        EXPECT_EQ(page.wait_for("document.body.dataset.ready", "true", 120s), "true");
        EXPECT_EQ(page.wait_for("document.getElementById('viewer-chat-name').value", "Bea"), "Bea");
        EXPECT_EQ(stored_viewer_name(), "Ana Lima\n");

        browser.reset();
        camera.reset();
        EXPECT_EQ(friend_instance.end(), 0)
            << program_pages::tail(friend_instance.own_file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << program_pages::tail(streamer.own_file("varno.log"));
        program_pages::expect_no_sanitizer_report(streamer.output());
        program_pages::expect_no_sanitizer_report(friend_instance.output());
      },
      400);
}

}  // namespace
