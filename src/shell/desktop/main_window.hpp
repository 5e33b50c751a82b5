#pragma once
// The program's window on Linux: a GTK window of 1440 x 900 titled "Varno"
// holding a WebKitGTK web view that shows the page from the local web
// server. A script injected at document start gives the page
// window.chrome.webview: postMessage(value) sends JSON.stringify(value) to the
// program, addEventListener("message", f) receives the program's texts as
// events whose `data` is the parsed JSON (texts that arrive before the first
// listener wait for it). Only texts that are strict JSON go to the page.
//
// Events of the desktop (close button, tray exit, signals, page messages,
// completed loads, the single-instance socket, the daily timer) go through
// handle_shell_event (shell_events.hpp); this class supplies its actions.
//
//   if (!main_window::init_desktop(&argc, &argv)) { ...background mode... }
//   desktop_platform platform;                 // before the session
//   main_window window(platform, hooks, context_json, web_data_dir);
//   session s(&platform, ...); s.start();
//   window.navigate(s.ui_url());
//   platform.add_tray_icon(id, custom_name, [&] { window.request_exit(); });
//   window.install_signal_exit();              // SIGINT, SIGTERM
//   window.set_session_ready();
//   int code = window.run();                   // until the exit path ends it
//
// Threads: everything on the first thread except request_exit,
// instance_message and present, which may be called from any thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "desktop_platform.hpp"
#include "shell_events.hpp"

class main_window final : private shell_actions, private page_sink {
 public:
  struct hooks {
    // Opens the UI's address in the default browser (session::launch_ui).
    std::function<void()> launch_ui;
    // The daily analytics reports.
    std::function<void()> daily_reports;
    // The analytics event of the shutdown.
    std::function<void()> shutdown_event;
  };

  // Initialises GTK once; false when no display can be opened (the program
  // then runs in background mode).
  static bool init_desktop(int* argc, char*** argv);

  // Creates the window and its web view, not shown yet. `watch_context_json`
  // (may be empty) is posted to the page after every completed load.
  // `web_data_dir` (may be empty: WebKit's default) holds the web view's
  // cookies, storage and cache.
  main_window(desktop_platform& platform, hooks hooks, std::string watch_context_json = {},
              std::string web_data_dir = {});
  ~main_window();
  main_window(const main_window&) = delete;
  main_window& operator=(const main_window&) = delete;

  // Shows the window and loads `ui_url` in it. Only pages of that URL's
  // origin load inside the window; links elsewhere open in the browser.
  void navigate(const std::string& ui_url);
  // The session exists: session-related events act from now on.
  void set_session_ready();
  // Runs the GTK loop until the exit path ends it; returns 0.
  int run();
  // SIGINT and SIGTERM take the tray's exit path (through the loop).
  void install_signal_exit();

  // Any thread.
  void request_exit();
  void instance_message(const std::string& text);
  void present();

  // First thread: as if the window manager's close button was pressed.
  void close();
  // True once a page has finished loading (and until the next load starts).
  bool page_loaded() const { return page_loaded_; }
  // The texts posted to the page so far and whether the page took them
  // (a listener received them, or they wait for the first listener).
  size_t texts_delivered() const { return delivered_; }

 private:
  // shell_actions
  void post_to_page_now(const std::string& json) override;
  void post_web_message(const std::string& json) override;
  void hide_window() override;
  void present_window() override;
  void quit_loop() override;
  void send_shutdown_event() override;
  bool remove_tray_icon() override;
  void launch_ui() override;
  void daily_reports() override;
  void open_url(const std::string& url) override;
  // page_sink
  bool page_ready() const override;
  void post(const std::string& json) override;
  void raise_window() override { present_window(); }

  void event(shell_event e, const std::string& text = {});
  void post_done(bool delivered);
  bool same_origin(const std::string& uri) const;

  static int on_delete(void* widget, void* event, void* self);
  static void on_destroy(void* widget, void* self);
  static void on_load_changed(void* view, int load_event, void* self);
  static void on_script_message(void* manager, void* result, void* self);
  static int on_decide_policy(void* view, void* decision, int type, void* self);

  desktop_platform& platform_;
  hooks hooks_;
  shell_state state_;
  void* window_ = nullptr;    // GtkWidget*
  void* web_view_ = nullptr;  // WebKitWebView*
  void* loop_ = nullptr;      // GMainLoop*
  std::string origin_;        // "http://127.0.0.1:<port>/"
  bool page_loaded_ = false;
  size_t pending_posts_ = 0;
  size_t delivered_ = 0;
  bool quit_requested_ = false;
  unsigned daily_timer_ = 0;
  unsigned quit_timer_ = 0;
  unsigned signal_sources_[2] = {0, 0};
  // Held by the page posts in flight, which may complete after this window.
  std::shared_ptr<main_window*> self_;
};
