#pragma once
// The platform services of the desktop program on Linux: URLs open with
// xdg-open (argv only, http and https only), notifications go through
// libnotify, the tray icon is an Ayatana AppIndicator with one exit item, and
// texts for the page wait in the web-message queue.
//
// Threads: construct, destroy and call the tray functions on the first
// thread (the one that initialised GTK and runs its loop). open_url,
// show_notification, remove_tray_icon and post_web_message may be called from
// any thread: everything that touches the desktop is handed to the first
// thread and runs in its loop, so the tray and the notification state have
// one owner and need no lock.
//
// Each pass of the GTK loop (while the object exists) first runs the tasks
// handed over from other threads, then the drain that the window installs
// (set_drain), as long as texts are waiting.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varno/platform_api.hpp"
#include "web_message_queue.hpp"

struct desktop_pump_source;

class desktop_platform final : public platform_api {
 public:
  struct notification {
    std::string title;
    std::string text;
  };

  // `opener` is started with the URL as its one argument (looked up on PATH).
  explicit desktop_platform(std::string opener = "xdg-open");
  ~desktop_platform() override;
  desktop_platform(const desktop_platform&) = delete;
  desktop_platform& operator=(const desktop_platform&) = delete;

  void open_url(const std::string& url) override;
  // Title cut to 63 characters, text to 255, the tray's title to 127.
  void show_notification(const std::string& title, const std::string& text) override;
  // True when a tray icon was there and is gone. From another thread the
  // removal is handed to the first thread and the answer is true.
  bool remove_tray_icon() override;
  void post_web_message(const std::string& json) override;

  // First thread. Adds the tray icon with its menu of one item:
  // translate("E&xit"), with " (<pid>)" for a custom instance name; choosing
  // it calls `on_exit`. `id` names the indicator (unique per instance).
  void add_tray_icon(const std::string& id, bool custom_instance_name,
                     std::function<void()> on_exit);
  // First thread. Runs the exit item as if it had been chosen (tests, and
  // desktops without a tray).
  void activate_tray_exit();
  bool has_tray_icon() const { return indicator_ != nullptr; }

  // Any thread: runs `task` on the first thread (now, when called there).
  void run_on_first_thread(std::function<void()> task);
  // Any thread: queues `task` for the next pass of the loop, also when
  // called on the first thread (to leave a signal handler first).
  void defer(std::function<void()> task);
  bool on_first_thread() const { return std::this_thread::get_id() == first_thread_; }

  // First thread: what each pass does with waiting page texts.
  void set_drain(std::function<void(web_message_queue&)> drain);
  web_message_queue& queue() { return queue_; }
  // Wakes the loop so the drain runs again (after the page became ready).
  void wake();

  // The notifications shown, in order (the last 100), as they were cut.
  std::vector<notification> notifications() const;

 private:
  friend struct desktop_pump_source;
  bool has_work() const;
  void run_pass();
  void show_now(const std::string& title, const std::string& text);
  bool remove_tray_now();
  void open_failed();

  const std::string opener_;
  const std::thread::id first_thread_;
  web_message_queue queue_;
  mutable std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::function<void(web_message_queue&)> drain_;
  desktop_pump_source* pump_ = nullptr;
  // First-thread state.
  void* indicator_ = nullptr;  // AppIndicator*
  void* tray_menu_ = nullptr;  // GtkWidget* (the menu)
  void* exit_item_ = nullptr;  // GtkWidget* (the menu's item)
  std::function<void()> on_exit_;
  void* notification_ = nullptr;  // NotifyNotification*
  bool notify_ready_ = false;
  mutable std::mutex shown_mutex_;
  std::deque<notification> shown_;
  // Openers whose exit is still awaited; their watches hold this alive flag.
  std::shared_ptr<bool> alive_;
};
