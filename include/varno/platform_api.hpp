#pragma once
// What the platform-neutral application asks of the desktop shell: open a
// URL, show a notification, remove the tray icon, post a message to the page
// (platform_api); check a downloaded installer (update_platform_api); and
// the notice that a newer version exists (update_interface, implemented by the
// session).
//
// The shell owns one object of each implementation for longer than the
// session lives; everything else keeps plain, non-owning pointers. Nothing
// deletes through these interfaces, so their destructors are protected.
#include <string>

class platform_api {
 public:
  // Opens `url` (UTF-8) in the user's default browser. Nothing comes back;
  // when the browser cannot be started the implementation tells the user.
  virtual void open_url(const std::string& url) = 0;
  // Shows a desktop notification. Called from more than one thread.
  virtual void show_notification(const std::string& title, const std::string& text) = 0;
  // Removes the program's tray icon; true on success.
  virtual bool remove_tray_icon() = 0;
  // Hands one JSON text to the page. Never blocks, never fails: texts are
  // delivered later, in the order posted; when the queue is full the text is
  // dropped. Called from more than one thread.
  virtual void post_web_message(const std::string& json) = 0;
  // For a page that asks for its texts itself (the browser's page while the
  // program runs without a window, through GET "context"): takes the oldest
  // text waiting for the page. False when none waits, and always on a
  // platform that hands the texts to its page itself.
  virtual bool take_page_message(std::string& json) {
    (void)json;
    return false;
  }

 protected:
  virtual ~platform_api() = default;
};

class update_platform_api {
 public:
  virtual std::string get_string() = 0;
  // True when `file_name` (relative to the current folder) is an installer
  // whose signature the platform trusts and whose signer is an accepted name.
  // May block while it reads and checks the file.
  virtual bool verify_installer(const std::string& file_name) = 0;
  // The same check of the installer this process holds open at `fd`: the
  // file the descriptor is open on, whatever its name leads to meanwhile.
  // `file_name` only names it in log lines; `fd` stays open.
  virtual bool verify_open_installer(int fd, const std::string& file_name) = 0;

 protected:
  virtual ~update_platform_api() = default;
};

class update_interface {
 public:
  virtual void new_version_available(const std::string& version) = 0;

 protected:
  virtual ~update_interface() = default;
};
