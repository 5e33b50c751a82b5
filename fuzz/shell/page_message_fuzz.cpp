// Page messages as the window receives them: the strict JSON check, the
// reading of an "open" request and the whole event handler with recording
// actions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "page_messages.hpp"
#include "shell_events.hpp"

namespace {

class FuzzShellActions final : public shell_actions {
 public:
  size_t calls = 0;
  void post_to_page_now(const std::string&) override { ++calls; }
  void post_web_message(const std::string&) override { ++calls; }
  void hide_window() override { ++calls; }
  void present_window() override { ++calls; }
  void quit_loop() override { ++calls; }
  void send_shutdown_event() override { ++calls; }
  bool remove_tray_icon() override { return true; }
  void launch_ui() override { ++calls; }
  void daily_reports() override { ++calls; }
  void open_url(const std::string& url) override { calls += url.size() > 0 ? 1 : 2; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool strict = is_strict_json(text);
  const auto request = parse_page_message(text);
  if (request && !strict) __builtin_trap();
  shell_state state;
  state.context_set = true;
  state.page_exists = true;
  FuzzShellActions actions;
  handle_shell_event(shell_event::page_message, text, state, actions);
  if (!request && actions.calls != 0) __builtin_trap();
  return 0;
}
