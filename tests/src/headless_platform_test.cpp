#include "varno/headless_platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace {

std::vector<std::string> PlatformArgLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An opener that records each argument on a line of its own and exits with
// `status`.
std::string WriteOpener(const varno::test::TempDir& dir, const std::string& name, int status) {
  const std::string path = dir.file(name);
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                      << dir.file(name + ".args") << "'\nexit " << status << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

const headless_platform::notification kBrowserFailure = {"User Interface Failure",
                                                         "Can't launch default browser"};

bool SameNotification(const headless_platform::notification& a,
                      const headless_platform::notification& b) {
  return a.title == b.title && a.text == b.text;
}

TEST(HeadlessPlatform, OpensHttpUrlsAsOneArgumentWithoutAShell) {
  varno::test::TempDir dir("varno-platform");
  ASSERT_TRUE(dir.ok());
  const std::string opener = WriteOpener(dir, "opener", 0);
  const std::string marker = dir.file("pwned");
  const std::vector<std::string> urls = {
      "http://varno.localhost:1234/gui/index.html",
      "HTTPS://example.invalid/a b",
      "https://x.invalid/?q=$(touch " + marker + ");touch " + marker + "&`touch " + marker +
          "`|'\"",
  };
  {
    headless_platform platform(opener);
    for (const auto& url : urls) platform.open_url(url);
    platform.wait_for_openers();
    EXPECT_TRUE(platform.notifications().empty());
  }
  auto args = PlatformArgLines(dir.file("opener.args"));
  std::sort(args.begin(), args.end());
  auto expected = urls;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(args, expected);
  EXPECT_FALSE(std::ifstream(marker).good()) << "a URL reached a shell";
}

TEST(HeadlessPlatform, RefusedOrFailedOpensTellTheUser) {
  varno::test::TempDir dir("varno-platform");
  ASSERT_TRUE(dir.ok());
  const std::string opener = WriteOpener(dir, "opener", 0);
  const std::vector<std::string> refused = {
      "",
      "http://",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "ftp://x.invalid/",
      "-h",
      "--help",
      "mailto:a@b.invalid",
      " http://x.invalid/",
      "http://x.invalid/\n--x",
      std::string("http://x.invalid/\0rest", 22),
      "httpx://x.invalid",
      "http:/x.invalid",
  };
  headless_platform platform(opener);
  for (const auto& url : refused) {
    EXPECT_FALSE(headless_platform::is_openable_url(url)) << url;
    platform.open_url(url);
  }
  platform.wait_for_openers();
  EXPECT_FALSE(std::ifstream(dir.file("opener.args")).good()) << "a refused URL was handed over";
  const auto notes = platform.notifications();
  ASSERT_EQ(notes.size(), refused.size());
  for (const auto& note : notes) EXPECT_TRUE(SameNotification(note, kBrowserFailure));

  headless_platform missing(dir.file("no-such-opener"));
  missing.open_url("http://x.invalid/");
  ASSERT_EQ(missing.notifications().size(), 1u);
  EXPECT_TRUE(SameNotification(missing.notifications()[0], kBrowserFailure));

  headless_platform failing(WriteOpener(dir, "failing", 3));
  failing.open_url("https://x.invalid/");
  failing.wait_for_openers();
  ASSERT_EQ(failing.notifications().size(), 1u);
  EXPECT_TRUE(SameNotification(failing.notifications()[0], kBrowserFailure));
  EXPECT_EQ(PlatformArgLines(dir.file("failing.args")),
            std::vector<std::string>{"https://x.invalid/"});
}

TEST(HeadlessPlatform, NotificationsAreKeptInOrderUpToTheBound) {
  headless_platform platform;
  EXPECT_FALSE(platform.remove_tray_icon());
  platform.show_notification("Varno", "Streamer is online");
  ASSERT_EQ(platform.notifications().size(), 1u);
  EXPECT_EQ(platform.notifications()[0].title, "Varno");
  for (size_t i = 0; i < headless_platform::max_kept_notifications + 5; ++i) {
    platform.show_notification("t", std::to_string(i));
  }
  const auto notes = platform.notifications();
  ASSERT_EQ(notes.size(), headless_platform::max_kept_notifications);
  EXPECT_EQ(notes.front().text, "5");
  EXPECT_EQ(notes.back().text, std::to_string(headless_platform::max_kept_notifications + 4));
}

TEST(HeadlessPlatform, WebMessagesAreFifoAndDroppedWhenFull) {
  headless_platform platform;
  std::string text;
  EXPECT_FALSE(platform.pop_web_message(text));
  for (size_t i = 0; i < headless_platform::max_web_messages + 3; ++i) {
    platform.post_web_message("{\"n\": " + std::to_string(i) + "}");
  }
  EXPECT_EQ(platform.web_messages_waiting(), 9999u);
  EXPECT_EQ(platform.web_messages_dropped(), 3u);
  ASSERT_TRUE(platform.pop_web_message(text));
  EXPECT_EQ(text, "{\"n\": 0}");
  // One slot is free again.
  platform.post_web_message("late");
  EXPECT_EQ(platform.web_messages_waiting(), 9999u);
  size_t popped = 1;
  while (platform.pop_web_message(text)) ++popped;
  EXPECT_EQ(popped, 10000u);
  EXPECT_EQ(text, "late");
}

// Without a page to take them, the waiting texts are held to a byte total as
// well as a count: a local client that posts large texts cannot grow the
// program's memory, while watch links of a few hundred bytes still get in.
TEST(HeadlessPlatform, WebMessagesAreBoundedInBytesAsWellAsInCount) {
  headless_platform platform;
  const size_t big = 100 * 1024;
  const size_t fit = headless_platform::max_web_message_bytes / big;
  for (size_t i = 0; i < fit + 5; ++i) platform.post_web_message(std::string(big, 'x'));
  EXPECT_EQ(platform.web_messages_waiting(), fit);
  EXPECT_EQ(platform.web_message_bytes_waiting(), fit * big);
  EXPECT_EQ(platform.web_messages_dropped(), 5u);
  // One text beyond the whole bound never waits, even in an empty queue.
  headless_platform empty;
  empty.post_web_message(std::string(headless_platform::max_web_message_bytes + 1, 'x'));
  EXPECT_EQ(empty.web_messages_waiting(), 0u);
  EXPECT_EQ(empty.web_messages_dropped(), 1u);
  empty.post_web_message(std::string(headless_platform::max_web_message_bytes, 'x'));
  EXPECT_EQ(empty.web_messages_waiting(), 1u);

  // The honest texts: a watch link still fits in what the flood left, and
  // every text taken makes its room again.
  const std::string link =
      R"({"stream_key": ")" + std::string(64, 'a') + R"(", "tracker_ip": "127.0.0.1:3004"})";
  platform.post_web_message(link);
  EXPECT_EQ(platform.web_messages_waiting(), fit + 1);
  std::string text;
  ASSERT_TRUE(platform.pop_web_message(text));
  EXPECT_EQ(text.size(), big);
  platform.post_web_message(std::string(big, 'y'));
  EXPECT_EQ(platform.web_messages_dropped(), 5u);
  size_t popped = 0;
  while (platform.pop_web_message(text)) ++popped;
  EXPECT_EQ(popped, fit + 1);
  EXPECT_EQ(text, std::string(big, 'y'));
  EXPECT_EQ(platform.web_message_bytes_waiting(), 0u);
}

TEST(HeadlessPlatform, ConcurrentPostsNotificationsAndDrains) {
  headless_platform platform;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen(kThreads);
  std::thread reader([&] {
    std::string text;
    for (;;) {
      const bool finished = done.load();
      while (platform.pop_web_message(text)) {
        const auto colon = text.find(':');
        seen[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
      }
      if (finished) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&platform, t] {
      for (int i = 0; i < kEach; ++i) {
        platform.post_web_message(std::to_string(t) + ":" + std::to_string(i));
        if (i % 10 == 0) platform.show_notification("t" + std::to_string(t), std::to_string(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  size_t received = 0;
  for (int t = 0; t < kThreads; ++t) {
    // Each writer's messages arrive in the order it posted them.
    for (size_t i = 1; i < seen[t].size(); ++i) ASSERT_LT(seen[t][i - 1], seen[t][i]);
    received += seen[t].size();
  }
  EXPECT_EQ(received + platform.web_messages_dropped(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(platform.notifications().size(), static_cast<size_t>(kThreads * kEach / 10));
}

TEST(HeadlessUpdatePlatform, RefusesWithoutAVerifierAndAsksTheOneGiven) {
  headless_update_platform none;
  EXPECT_FALSE(none.verify_installer("varno_installer.exe"));
  EXPECT_EQ(none.get_string(), "");
  std::vector<std::string> asked;
  headless_update_platform some([&asked](const std::string& file) {
    asked.push_back(file);
    return file == "good.exe";
  });
  EXPECT_TRUE(some.verify_installer("good.exe"));
  EXPECT_FALSE(some.verify_installer("bad.exe"));
  EXPECT_EQ(asked, (std::vector<std::string>{"good.exe", "bad.exe"}));
}

}  // namespace
