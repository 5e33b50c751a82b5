#include "shell_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_messages.hpp"
#include "support/RecordingLogger.h"
#include "web_message_queue.hpp"

namespace {

// Records every action as one line.
class RecordingShellActions final : public shell_actions {
 public:
  std::vector<std::string> calls;

  void post_to_page_now(const std::string& json) override { calls.push_back("page_now " + json); }
  void post_web_message(const std::string& json) override { calls.push_back("queue " + json); }
  void hide_window() override { calls.push_back("hide"); }
  void present_window() override { calls.push_back("present"); }
  void quit_loop() override { calls.push_back("quit"); }
  void send_shutdown_event() override { calls.push_back("shutdown_event"); }
  bool remove_tray_icon() override {
    calls.push_back("remove_tray");
    return true;
  }
  void launch_ui() override { calls.push_back("launch_ui"); }
  void daily_reports() override { calls.push_back("daily"); }
  void open_url(const std::string& url) override { calls.push_back("open " + url); }
};

struct ShellEventCase {
  const char* name;
  shell_event event;
  std::string text;
  bool context_set;
  bool page_exists;
  std::string watch_context;
  std::vector<std::string> expected;
};

const std::vector<std::string> kExitWithPage = {"page_now { \"exitClient\": true }", "hide",
                                                "shutdown_event", "remove_tray", "quit"};

TEST(ShellEvents, EachEventTakesItsActions) {
  const std::vector<ShellEventCase> cases = {
      {"close with page", shell_event::close_window, "", true, true, "", kExitWithPage},
      {"close before start-up ended",
       shell_event::close_window,
       "",
       false,
       true,
       "",
       {"hide", "remove_tray", "quit"}},
      {"close without web view",
       shell_event::close_window,
       "",
       true,
       false,
       "",
       {"hide", "shutdown_event", "remove_tray", "quit"}},
      {"tray exit like close", shell_event::exit_command, "", true, true, "", kExitWithPage},
      {"destroy",
       shell_event::destroy_window,
       "",
       true,
       true,
       "",
       {"hide", "shutdown_event", "remove_tray", "quit"}},
      {"second start shows the window",
       shell_event::instance_message,
       "",
       true,
       true,
       "",
       {"present"}},
      {"second start without window opens the browser",
       shell_event::instance_message,
       "",
       true,
       false,
       "",
       {"launch_ui"}},
      {"second start with text ignored", shell_event::instance_message, "x", true, true, "", {}},
      {"second start before start-up ended",
       shell_event::instance_message,
       "",
       false,
       true,
       "",
       {}},
      {"daily timer", shell_event::daily_timer, "", true, true, "", {"daily"}},
      {"daily timer before start-up ended", shell_event::daily_timer, "", false, true, "", {}},
      {"tray activation", shell_event::tray_activate, "", true, true, "", {"present"}},
      {"open message",
       shell_event::page_message,
       R"({"event":"open","target":"https://example.org/a"})",
       true,
       true,
       "",
       {"open https://example.org/a"}},
      {"open without target",
       shell_event::page_message,
       R"({"event":"open"})",
       true,
       true,
       "",
       {"open "}},
      {"open with a number target",
       shell_event::page_message,
       R"({"event":"open","target":5})",
       true,
       true,
       "",
       {"open "}},
      {"other event",
       shell_event::page_message,
       R"({"event":"close","target":"https://x"})",
       true,
       true,
       "",
       {}},
      {"no event", shell_event::page_message, R"({"target":"https://x"})", true, true, "", {}},
      {"event of another case",
       shell_event::page_message,
       R"({"event":"Open","target":"https://x"})",
       true,
       true,
       "",
       {}},
      {"not JSON",
       shell_event::page_message,
       R"({"event":"open","target":"https://x")",
       true,
       true,
       "",
       {}},
      {"array",
       shell_event::page_message,
       R"([{"event":"open","target":"https://x"}])",
       true,
       true,
       "",
       {}},
      {"navigation with a watch link",
       shell_event::navigation_completed,
       "",
       true,
       true,
       "{\n    \"stream_key\": \"k\"\n}\n",
       {"queue {\n    \"stream_key\": \"k\"\n}\n"}},
      {"navigation without a watch link",
       shell_event::navigation_completed,
       "",
       true,
       true,
       "",
       {}},
  };
  for (const auto& c : cases) {
    shell_state state;
    state.context_set = c.context_set;
    state.page_exists = c.page_exists;
    state.watch_context_json = c.watch_context;
    RecordingShellActions actions;
    handle_shell_event(c.event, c.text, state, actions);
    EXPECT_EQ(actions.calls, c.expected) << c.name;
  }
}

TEST(ShellEvents, TheShutdownRunsOnceWhateverEndsTheProgram) {
  shell_state state;
  state.context_set = true;
  state.page_exists = true;
  RecordingShellActions actions;
  handle_shell_event(shell_event::exit_command, "", state, actions);
  handle_shell_event(shell_event::close_window, "", state, actions);
  handle_shell_event(shell_event::destroy_window, "", state, actions);
  handle_shell_event(shell_event::page_message, R"({"event":"open","target":"https://x"})", state,
                     actions);
  handle_shell_event(shell_event::tray_activate, "", state, actions);
  EXPECT_EQ(actions.calls, kExitWithPage);
}

// A page that can be made ready or not, recording what it was given.
class RecordingPage final : public page_sink {
 public:
  bool ready = true;
  std::vector<std::string> posted;
  int raised = 0;
  bool page_ready() const override { return ready; }
  void post(const std::string& json) override { posted.push_back(json); }
  void raise_window() override { ++raised; }
};

TEST(ShellEvents, DrainPostsValidTextsInOrderAndDropsMalformedOnes) {
  struct DrainCase {
    const char* name;
    std::vector<std::string> queued;
    std::vector<std::string> posted;
  };
  const std::vector<DrainCase> cases = {
      {"two in one pass, in order", {R"({"a":1})", R"({"b":2})"}, {R"({"a":1})", R"({"b":2})"}},
      {"malformed dropped, the rest goes on",
       {R"({"a":1})", "{oops", R"({"b":2})"},
       {R"({"a":1})", R"({"b":2})"}},
      {"trailing bytes", {"{} x", "[1,]", "{\"a\":1} {}"}, {}},
      {"not UTF-8", {"{\"a\":\"\xff\"}", "{\"a\":\"\xc3\xa9\"}"}, {"{\"a\":\"\xc3\xa9\"}"}},
      {"comments refused", {"{/* c */}"}, {}},
      {"scalars are JSON too", {"true", "\"text\""}, {"true", "\"text\""}},
      {"empty text", {""}, {}},
  };
  for (const auto& c : cases) {
    varno::test::ScopedRecordingLogger log(basis::log::kDebug);
    web_message_queue queue;
    for (const auto& text : c.queued) ASSERT_TRUE(queue.push(text));
    RecordingPage page;
    EXPECT_EQ(drain_web_messages(queue, page), c.posted.size()) << c.name;
    EXPECT_EQ(page.posted, c.posted) << c.name;
    EXPECT_EQ(page.raised, static_cast<int>(c.posted.size())) << c.name;
    EXPECT_EQ(queue.size(), 0u) << c.name;
    if (c.posted.size() < c.queued.size()) {
      EXPECT_TRUE(log->contains("failed to send message")) << c.name;
    }
  }
}

TEST(ShellEvents, TextsWaitWhileNoPageIsReady) {
  web_message_queue queue;
  ASSERT_TRUE(queue.push(R"({"stream_key":"a"})"));
  ASSERT_TRUE(queue.push(R"({"stream_key":"b"})"));
  RecordingPage page;
  page.ready = false;
  EXPECT_EQ(drain_web_messages(queue, page), 0u);
  EXPECT_EQ(queue.size(), 2u);
  page.ready = true;
  EXPECT_EQ(drain_web_messages(queue, page), 2u);
  EXPECT_EQ(page.posted,
            (std::vector<std::string>{R"({"stream_key":"a"})", R"({"stream_key":"b"})"}));
}

TEST(PageMessages, StrictJsonLimits) {
  const std::string deep_ok =
      std::string(max_page_message_depth, '[') + std::string(max_page_message_depth, ']');
  const std::string too_deep =
      std::string(max_page_message_depth + 1, '[') + std::string(max_page_message_depth + 1, ']');
  EXPECT_TRUE(is_strict_json(deep_ok));
  EXPECT_FALSE(is_strict_json(too_deep));
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(is_strict_json("{\"a\":\"" + std::string(1000, '[') + "\\\"\"}"));
  const std::string big = "\"" + std::string(max_page_message_bytes - 2, 'a') + "\"";
  EXPECT_TRUE(is_strict_json(big));
  EXPECT_FALSE(is_strict_json(big + " "));
  // A surrogate code point written as bytes is not UTF-8; escaped it is JSON.
  EXPECT_FALSE(is_strict_json("\"\xed\xa0\x80\""));
  EXPECT_TRUE(is_strict_json("\"\\ud83d\\ude00\""));
}

}  // namespace
