#include "shell_events.hpp"

#include <exception>

#include "basis/log/Log.h"
#include "page_messages.hpp"
#include "tray_texts.hpp"
#include "web_message_queue.hpp"

const char* const exit_client_message = "{ \"exitClient\": true }";

void shutdown_client(shell_state& state, shell_actions& actions) {
  if (state.shutting_down) return;
  state.shutting_down = true;
  actions.hide_window();
  if (state.context_set) actions.send_shutdown_event();
  actions.remove_tray_icon();
  actions.quit_loop();
}

namespace {

using shell_handler = void (*)(const std::string& text, shell_state& state, shell_actions& actions);

void on_close_window(const std::string&, shell_state& state, shell_actions& actions) {
  if (state.shutting_down) return;
  if (state.context_set && state.page_exists) actions.post_to_page_now(exit_client_message);
  shutdown_client(state, actions);
}

void on_destroy_window(const std::string&, shell_state& state, shell_actions& actions) {
  shutdown_client(state, actions);
}

void on_instance_message(const std::string& text, shell_state& state, shell_actions& actions) {
  // A later start sends an empty text: show this instance's UI (the window
  // when there is one, else the browser). Other texts mean nothing here.
  if (!state.context_set || !text.empty() || state.shutting_down) return;
  if (state.page_exists) {
    actions.present_window();
  } else {
    actions.launch_ui();
  }
}

void on_exit_command(const std::string&, shell_state& state, shell_actions& actions) {
  // The tray's exit takes the same road as closing the window.
  on_close_window(std::string(), state, actions);
}

void on_daily_timer(const std::string&, shell_state& state, shell_actions& actions) {
  if (state.context_set) actions.daily_reports();
}

void on_tray_activate(const std::string&, shell_state& state, shell_actions& actions) {
  if (state.context_set && !state.shutting_down) actions.present_window();
}

void on_page_message(const std::string& text, shell_state& state, shell_actions& actions) {
  if (state.shutting_down) return;
  const auto request = parse_page_message(text);
  if (!request) return;
  if (request->what == page_request::kind::open_url) actions.open_url(request->target);
}

void on_navigation_completed(const std::string&, shell_state& state, shell_actions& actions) {
  if (!state.watch_context_json.empty()) actions.post_web_message(state.watch_context_json);
}

// Indexed by shell_event.
constexpr std::array<shell_handler, shell_event_count> shell_handlers = {
    on_close_window, on_destroy_window, on_instance_message, on_exit_command,
    on_daily_timer,  on_tray_activate,  on_page_message,     on_navigation_completed,
};

}  // namespace

void handle_shell_event(shell_event event, const std::string& text, shell_state& state,
                        shell_actions& actions) {
  const auto index = static_cast<size_t>(event);
  if (index >= shell_handlers.size()) return;
  try {
    shell_handlers[index](text, state, actions);
  } catch (const std::exception& e) {
    BASIS_LOG(basis::log::kError, "shell event {} failed: {}", index, e.what());
  } catch (...) {
    BASIS_LOG(basis::log::kError, "shell event {} failed", index);
  }
}

size_t drain_web_messages(web_message_queue& queue, page_sink& sink) {
  size_t posted = 0;
  std::string text;
  while (sink.page_ready() && queue.pop(text)) {
    if (!is_strict_json(text)) {
      // At most 200 characters of it: the text may be huge or not UTF-8.
      BASIS_LOG(basis::log::kError, "failed to send message {} to WebView window",
                cut_utf8(text, 200));
      continue;
    }
    sink.post(text);
    sink.raise_window();
    ++posted;
  }
  return posted;
}
