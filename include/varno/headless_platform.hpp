#pragma once
// The platform services for a program without a window (a server, the tests):
// URLs go to the desktop's opener (xdg-open), notifications are logged and
// kept, messages for the page wait in a bounded queue until someone takes
// them. Every operation may be called from any thread.
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varno/platform_api.hpp"

class headless_platform final : public platform_api {
 public:
  struct notification {
    std::string title;
    std::string text;
  };

  // At most this many page messages wait, of at most this many bytes
  // together; a message that would pass either bound is dropped. The page's
  // texts are watch links of a few hundred bytes; without a page to take
  // them (the program runs without a window and no browser asks), any local
  // client holding the token could otherwise grow the program's memory.
  static constexpr size_t max_web_messages = 9999;
  static constexpr size_t max_web_message_bytes = size_t{1} << 20;
  // At most this many notifications are kept; the oldest go first.
  static constexpr size_t max_kept_notifications = 1000;

  // `opener` is the program started with the URL as its one argument
  // (looked up on PATH, no shell involved).
  explicit headless_platform(std::string opener = "xdg-open");
  // Waits for the openers it started to exit.
  ~headless_platform() override;
  headless_platform(const headless_platform&) = delete;
  headless_platform& operator=(const headless_platform&) = delete;

  // Only http and https URLs are opened. Anything else, a failed start or an
  // opener that exits unsuccessfully shows the notification
  // "User Interface Failure" / "Can't launch default browser" (translated).
  // The opener's own output goes nowhere; when it fails, one line on
  // standard error names the address to open by hand.
  void open_url(const std::string& url) override;
  void show_notification(const std::string& title, const std::string& text) override;
  // There is no tray icon: always false.
  bool remove_tray_icon() override;
  // Queues the text for the page and logs it (INFO, on one line).
  void post_web_message(const std::string& json) override;
  // The oldest waiting page message (as pop_web_message): the page fetches
  // its texts.
  bool take_page_message(std::string& json) override { return pop_web_message(json); }

  // The oldest waiting page message, if any.
  bool pop_web_message(std::string& json);
  size_t web_messages_waiting() const;
  // The bytes of the waiting messages together.
  size_t web_message_bytes_waiting() const;
  size_t web_messages_dropped() const;

  std::vector<notification> notifications() const;
  // Waits until every opener started so far has exited.
  void wait_for_openers();

  // True for an http or https URL that may be handed to the opener.
  static bool is_openable_url(const std::string& url);

 private:
  void reap(pid_t pid, const std::string& url);

  const std::string opener_;
  mutable std::mutex mutex_;
  std::deque<std::string> web_messages_;
  size_t web_message_bytes_ = 0;
  size_t dropped_web_messages_ = 0;
  std::deque<notification> notifications_;
  std::mutex openers_mutex_;
  std::vector<std::thread> openers_;
};

// Installer checks for a program without the shell's verifier: the check is a
// function given at construction; without one every installer is refused.
class headless_update_platform final : public update_platform_api {
 public:
  using verifier = std::function<bool(const std::string& file_name)>;
  explicit headless_update_platform(verifier verify = {}) : verify_(std::move(verify)) {}
  ~headless_update_platform() override = default;

  std::string get_string() override { return {}; }
  bool verify_installer(const std::string& file_name) override;
  // The function is given the descriptor's own name, "/proc/self/fd/<fd>",
  // which opens the very file the descriptor is open on.
  bool verify_open_installer(int fd, const std::string& file_name) override;

 private:
  verifier verify_;
};
