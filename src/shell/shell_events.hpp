#pragma once
// What the main window does with each event of the desktop, as a table of
// handlers over a small interface of actions, so the whole of it runs
// without a display: the desktop layer turns its signals into these events
// and implements the actions with GTK, WebKitGTK and the tray; tests record
// them.
//
// Every function here runs on the first thread (the one running the GTK
// loop).
#include <array>
#include <cstddef>
#include <string>

class web_message_queue;

enum class shell_event {
  // The window manager (or the user) asked to close the main window.
  close_window,
  // The main window is being destroyed.
  destroy_window,
  // A later start of the program sent the running instance a text over the
  // single-instance socket.
  instance_message,
  // The tray menu's exit item, or SIGINT/SIGTERM.
  exit_command,
  // The daily timer fired.
  daily_timer,
  // The tray icon was activated (raise the window).
  tray_activate,
  // The page posted a message (`text` is its JSON).
  page_message,
  // A navigation of the page completed.
  navigation_completed,
};
constexpr size_t shell_event_count = 8;

// The actions the handlers take. Implemented by the desktop window; tests
// record the calls.
class shell_actions {
 public:
  // Posts a text to the page at once, not through the queue.
  virtual void post_to_page_now(const std::string& json) = 0;
  // Queues a text for the page (the platform's post_web_message).
  virtual void post_web_message(const std::string& json) = 0;
  virtual void hide_window() = 0;
  // Shows the window, restores it when minimised and raises it.
  virtual void present_window() = 0;
  // Ends the GTK loop after the current pass.
  virtual void quit_loop() = 0;
  // The analytics event "r2erude_client" / "p2p_session_shutdown".
  virtual void send_shutdown_event() = 0;
  virtual bool remove_tray_icon() = 0;
  // Opens the UI's address in the default browser.
  virtual void launch_ui() = 0;
  // The daily reports through the analytics facade.
  virtual void daily_reports() = 0;
  virtual void open_url(const std::string& url) = 0;

 protected:
  ~shell_actions() = default;
};

// What the handlers know about the window besides the event.
struct shell_state {
  // The start-up has finished and the session exists (until then events
  // that need the session do nothing).
  bool context_set = false;
  // A web view exists and can take texts.
  bool page_exists = false;
  // The context JSON of a watch link given on the command line; posted
  // after every completed navigation when not empty.
  std::string watch_context_json;
  // Set by the first shutdown; later exit events do nothing more.
  bool shutting_down = false;
};

// The text posted to the page before the program ends.
extern const char* const exit_client_message;

// Runs the handler of `event`. `text` is the event's text (page message,
// instance message); ignored by the others. Never throws.
void handle_shell_event(shell_event event, const std::string& text, shell_state& state,
                        shell_actions& actions);

// The one shutdown step: hide the window, send the shutdown event (when the
// session exists), remove the tray icon, end the loop. Runs once; later calls
// do nothing.
void shutdown_client(shell_state& state, shell_actions& actions);

// Where the drain posts texts.
class page_sink {
 public:
  // True while a web view exists that takes texts.
  virtual bool page_ready() const = 0;
  // Posts one text (already checked to be strict JSON).
  virtual void post(const std::string& json) = 0;
  virtual void raise_window() = 0;

 protected:
  ~page_sink() = default;
};

// Takes every waiting text from `queue`, oldest first, and posts it to the
// page: a text that is not strict JSON is logged ("failed to send message
// {} to WebView window") and dropped; every posted text also raises the
// window. While no page is ready the texts stay queued (the queue's bound
// still drops new ones when full). Returns the number of texts posted.
size_t drain_web_messages(web_message_queue& queue, page_sink& sink);
