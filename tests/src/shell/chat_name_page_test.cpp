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
// The friend's Settings show and save that name of its own, never the
// streamer's; a line typed while the streamer's chat cannot be reached waits
// until its post succeeded (a post that fails is tried again) and is said to
// be sent only then; names stand isolated from the text beside them; the
// name field is wide enough to type in, and the hint that names the option
// "-enablechatserver" never breaks it across lines.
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

// A channel of `streamer` (name "Abendschau", user name "ana"); its stream
// key, or what the program answered instead.
std::string chat_name_channel(const program_pages::instance& streamer) {
  const std::string answer =
      streamer.post("channels", nlohmann::json{{"name", "Abendschau"},
                                               {"username", "ana"},
                                               {"tracker_url", kChatNameTracker}}
                                    .dump());
  const auto channel = nlohmann::json::parse(answer, nullptr, false);
  return channel.is_object() ? channel.value("stream_key", answer) : answer;
}

// Sets the settings' name in chat of `instance` through its API.
bool chat_name_set_settings_name(const program_pages::instance& instance,
                                 const std::string& name) {
  const std::string token =
      nlohmann::json::parse(instance.get("token"), nullptr, false).value("token", "");
  return varno::test::RunCommand(
             "curl -s -f -o /dev/null -X PUT -H " +
             program_pages::quote("Authorization: Bearer " + token) +
             " -H 'Content-Type: application/json' --data-binary " +
             program_pages::quote(nlohmann::json{{"viewer_name", name}, {"locale", "en"}}.dump()) +
             " " + program_pages::quote(instance.origin() + "/api/settings"))
             .exitCode == 0;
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
        const std::string key = chat_name_channel(streamer);
        ASSERT_EQ(key.size(), 64u) << key;
        EXPECT_TRUE(chat_name_set_settings_name(streamer, "Ana Lima"));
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

        // The friend's own program runs no chat server: its Go live tab says
        // so, naming the option, which no width of the card breaks.
        const std::string off =
            "Viewers' messages cannot reach you: the chat server is off (start the program with "
            "-enablechatserver).";
        EXPECT_EQ(page.wait_for(chat_name_shown("streamer-chat-state"), off), off) << diagnose();
        EXPECT_EQ(
            page.eval(
                "(() => { const hint = document.getElementById('streamer-chat-state');"
                " const option = '-enablechatserver';"
                " const find = (node) => { for (const child of node.childNodes) {"
                " if (child.nodeType === 3 && child.data.includes(option)) return child;"
                " const found = child.nodeType === 1 ? find(child) : null;"
                " if (found) return found; } return null; };"
                " const text = find(hint); if (!text) return 'no option';"
                " const range = document.createRange(); const at = text.data.indexOf(option);"
                " range.setStart(text, at); range.setEnd(text, at + option.length);"
                " const broken = []; for (let width = 120; width <= 480; width += 2) {"
                " hint.style.width = width + 'px';"
                " const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));"
                " if (lines.size > 1) broken.push(width); }"
                " hint.style.width = ''; return broken.length ? 'broken at ' + broken.join(' ') :"
                " 'whole'; })()"),
            "whole");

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
          // The name's field takes a good part of its form's width.
          EXPECT_EQ(page.eval("(() => { const form = document.getElementById('viewer-name-form');"
                              " const field = document.getElementById('viewer-chat-name');"
                              " return field.getBoundingClientRect().width >="
                              " 0.4 * form.getBoundingClientRect().width; })()"),
                    "true")
              << page.eval(
                     "document.getElementById('viewer-chat-name').getBoundingClientRect()"
                     ".width + ' of ' + document.getElementById('viewer-name-form')"
                     ".getBoundingClientRect().width");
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

        // Each name stands isolated from the text beside it. The lines come
        // back to the friend inside the stream, which a loaded machine may
        // be slow to carry; and a line the stream carried while the friend's
        // viewer skipped ahead to catch up is skipped with the data around
        // it, so the streamer writes a line of its own every 30 s until one
        // has come.
        const std::string isolation =
            "(() => { const who = document.querySelector('#viewer-messages .who');"
            " return who ? getComputedStyle(who).unicodeBidi : 'none'; })()";
        std::string isolated = page.wait_for(isolation, "isolate", 30s);
        for (int round = 1; round <= 6 && isolated != "isolate"; ++round) {
          streamer.post("messages?sender=streamer",
                        nlohmann::json{{"message", "the streamer's line " + std::to_string(round)},
                                       {"username", "Ana Lima"}}
                            .dump());
          isolated = page.wait_for(isolation, "isolate", 30s);
        }
        EXPECT_EQ(isolated, "isolate") << diagnose();

        // The friend's Settings show its own name in chat, and save one:
        // its next line goes under it, the streamer's name stays.
        EXPECT_EQ(page.eval("(() => { document.getElementById('tab-settings').click();"
                            " return 'settings'; })()"),
                  "settings");
        EXPECT_EQ(page.wait_for("document.getElementById('viewer-name').value", "Bea"), "Bea");
        EXPECT_EQ(chat_name_submit(page, "viewer-name", "JoFriend", "settings-form"), "submitted");
        EXPECT_EQ(page.wait_for("window.recorded.notices.includes('Settings saved')", "true"),
                  "true")
            << diagnose();
        EXPECT_EQ(stored_viewer_name(), "Ana Lima\n");
        EXPECT_EQ(page.eval("(() => { document.getElementById('tab-watch').click();"
                            " return 'watch'; })()"),
                  "watch");
        const std::string third = "a third line after the settings";
        EXPECT_EQ(chat_name_submit(page, "viewer-chat-text", third, "viewer-chat-form"),
                  "submitted");
        ASSERT_TRUE(varno::test::WaitFor([&] { return (line = line_of(third)).is_object(); }, 60s))
            << "received: " << nlohmann::json(received).dump() << diagnose();
        EXPECT_EQ(line.value("username", ""), "JoFriend") << line.dump();

        // The broadcast ends: the streamer's chat cannot be reached, and a
        // line typed now waits. Its first post fails (no answer); once the
        // broadcast is back the line goes all the same, and only then is it
        // said to be sent.
        camera.reset();
        EXPECT_EQ(
            page.wait_for("document.getElementById('viewer-chat-state').hidden", "false", 120s),
            "false")
            << diagnose();
        const std::string waiting = "a line that waits for the chat";
        EXPECT_EQ(chat_name_submit(page, "viewer-chat-text", waiting, "viewer-chat-form"),
                  "submitted");
        EXPECT_EQ(page.wait_for(chat_name_shown("viewer-chat-pending"),
                                "Your message waits until the streamer's chat can be reached. It "
                                "is sent once the chat connects, unless you change it."),
                  "Your message waits until the streamer's chat can be reached. It is sent once "
                  "the chat connects, unless you change it.");
        EXPECT_EQ(page.eval("(() => { const original = window.fetch; window.failedPosts = 0;"
                            " window.fetch = (...args) => {"
                            " const init = args[1] || {};"
                            " if (window.failedPosts === 0 && init.method === 'POST' &&"
                            " String(args[0]).startsWith('/api/messages?sender=viewer')) {"
                            " window.failedPosts += 1;"
                            " return Promise.reject(new TypeError('Failed to fetch')); }"
                            " return original(...args); };"
                            " return 'failing once'; })()"),
                  "failing once");
        EXPECT_EQ(page.eval("window.recorded.notices.filter((n) => n === 'Your message was "
                            "sent').length"),
                  "0");
        camera =
            std::make_unique<ChildProcess>(program_pages::camera(key), dir.file("ffmpeg-2.log"));
        ASSERT_TRUE(
            varno::test::WaitFor([&] { return (line = line_of(waiting)).is_object(); }, 120s))
            << "received: " << nlohmann::json(received).dump() << diagnose();
        EXPECT_EQ(line.value("username", ""), "JoFriend") << line.dump();
        EXPECT_EQ(page.eval("window.failedPosts"), "1");
        EXPECT_EQ(
            page.wait_for("window.recorded.notices.includes('Your message was sent')", "true"),
            "true");
        EXPECT_EQ(page.wait_for(chat_name_shown("viewer-chat-pending"), "not shown"), "not shown");

        // The friend's page keeps its name across a new start of the page;
        // the streamer's own name in chat is as it was.
        EXPECT_EQ(page.eval("(() => { location.reload(); return 'reloaded'; })()"), "reloaded");
        EXPECT_EQ(page.wait_for("document.body.dataset.ready", "true", 120s), "true");
        EXPECT_EQ(page.wait_for("document.getElementById('viewer-chat-name').value", "JoFriend"),
                  "JoFriend");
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

// A viewer in a folder of its own whose name in chat is one the streamer's
// chat takes no lines under, though its page cannot know it (the name the
// streaming instance keeps for itself in its own store): its line is not
// taken, and the chat server cannot say so on a connection that carries
// lines one way. The page, whose own lines come back inside the stream,
// says so once the stream has played a while without it, puts the line
// back and offers a name of its own; under that name the line arrives. A
// line that came back is not awaited any more.
TEST(ChatNamePage, ALineTheStreamersChatDidNotTakeIsSaidSoAndGoesUnderAnotherName) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-chatlostpage");
        program_pages::stage stage(dir, kChatNameTracker, {"-enablechatserver"});
        ASSERT_EQ(stage.ready(), "");
        program_pages::instance& streamer = stage.streamer;
        const std::string key = chat_name_channel(streamer);
        ASSERT_EQ(key.size(), 64u) << key;
        const std::string streamer_app_id =
            nlohmann::json::parse(streamer.get("token"), nullptr, false).value("app_id", "");
        ASSERT_TRUE(streamer.put_store("chat-name/" + streamer_app_id, "Sam"));

        program_pages::instance viewer(dir, "viewer", VARNO_PROGRAM_DIR, kChatNameTracker, {});
        ASSERT_TRUE(viewer.wait_until_serving())
            << program_pages::tail(viewer.own_file("varno.log"));
        EXPECT_TRUE(chat_name_set_settings_name(viewer, "Sam"));

        auto camera =
            std::make_unique<ChildProcess>(program_pages::camera(key), dir.file("ffmpeg.log"));
        const std::string profile = dir.file("profile");
        auto browser = std::make_unique<ChildProcess>(
            varno::test::devtools_default_policy_chromium_command(
                profile, viewer.origin() + "/gui/index.html"),
            dir.file("chromium.log"));
        const varno::test::devtools_page page(profile);
        ASSERT_TRUE(page.record()) << program_pages::tail(dir.file("chromium.log"));
        auto diagnose = [&] {
          return page.eval("JSON.stringify({notices: window.recorded.notices, state: " +
                           chat_name_shown("viewer-name-state") +
                           ", chat: " + chat_name_shown("viewer-chat-state") + "})") +
                 "\n" + program_pages::tail(streamer.own_file("varno.log"));
        };
        EXPECT_EQ(page.wait_for("document.body.dataset.ready", "true", 120s), "true");
        EXPECT_EQ(page.eval("(() => { document.getElementById('tab-watch').click();"
                            " document.getElementById('watch-key').value = '" +
                            key + "'; document.getElementById('watch-tracker').value = '" +
                            kChatNameTracker +
                            "'; document.getElementById('watch-form').requestSubmit();"
                            " return 'watching'; })()"),
                  "watching");
        EXPECT_EQ(
            page.wait_for("document.getElementById('viewer-chat-state').hidden", "true", 120s),
            "true")
            << diagnose();

        std::vector<nlohmann::json> received;
        auto line_of = [&](const std::string& text) {
          const auto answer =
              nlohmann::json::parse(streamer.get("messages?sender=streamer"), nullptr, false);
          if (answer.is_object() && answer["data"].is_array())
            for (const auto& line : answer["data"]) received.push_back(line);
          for (const auto& line : received)
            if (line.value("message", "") == text) return line;
          return nlohmann::json();
        };

        const std::string text = "is anyone there?";
        EXPECT_EQ(chat_name_submit(page, "viewer-chat-text", text, "viewer-chat-form"),
                  "submitted");
        const std::string lost =
            "The stream did not bring your message back: the streamer's chat may not have taken "
            "it. It takes no lines under the streamer's own names: choose a name for this chat, "
            "and your message is sent again under it.";
        EXPECT_EQ(page.wait_for(chat_name_shown("viewer-name-state"), lost, 180s), lost)
            << diagnose();
        EXPECT_TRUE(line_of(text).is_null()) << line_of(text).dump();
        EXPECT_NE(varno::test::RunCommand("grep -c 'chat line refused' " +
                                          program_pages::quote(streamer.own_file("varno.log")))
                      .output,
                  "0\n");
        EXPECT_EQ(page.eval("document.getElementById('viewer-chat-text').value"), text);
        EXPECT_NE(page.eval(chat_name_shown("viewer-name-form")), "not shown");

        EXPECT_EQ(chat_name_submit(page, "viewer-chat-name", "Bea", "viewer-name-form"),
                  "submitted");
        nlohmann::json line;
        ASSERT_TRUE(varno::test::WaitFor([&] { return (line = line_of(text)).is_object(); }, 60s))
            << "received: " << nlohmann::json(received).dump() << diagnose();
        EXPECT_EQ(line.value("username", ""), "Bea") << line.dump();
        // Once it is back in the viewer's own chat, it is not awaited.
        const std::string back =
            "(() => [...document.querySelectorAll('#viewer-messages li')].some((li) =>"
            " li.querySelector('.text').textContent === " +
            nlohmann::json(text).dump() + "))()";
        if (page.wait_for(back, "true", 120s) == "true") {
          EXPECT_EQ(page.wait_for("String(state.watching.linesAwaited.length)", "0"), "0");
        }

        browser.reset();
        camera.reset();
        EXPECT_EQ(viewer.end(), 0) << program_pages::tail(viewer.own_file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << program_pages::tail(streamer.own_file("varno.log"));
        program_pages::expect_no_sanitizer_report(streamer.output());
        program_pages::expect_no_sanitizer_report(viewer.output());
      },
      400);
}

}  // namespace
