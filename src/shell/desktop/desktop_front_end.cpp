#include "desktop_front_end.hpp"

#include <memory>
#include <string>

#include "basis/Text.h"
#include "basis/log/Log.h"
#include "desktop_platform.hpp"
#include "main_window.hpp"
#include "program.hpp"
#include "session.hpp"
#include "single_instance.hpp"
#include "update_platform.hpp"
#include "varno/analytics_parameters.hpp"
#include "varno/app_settings.hpp"

namespace {

// The web view's own folder (cookies, storage, cache): in the instance's
// folder for a named instance, so two instances never share one; WebKit's
// default otherwise.
std::string desktop_web_data_dir(const app_settings& settings) {
  if (settings.instance_dir() == settings.data_dir) return {};
  return (settings.instance_dir() / ".WebView2").string();
}

}  // namespace

int run_desktop(app_settings& settings, single_instance& instance, int* argc, char*** argv) {
  if (!main_window::init_desktop(argc, argv)) {
    BASIS_LOG(basis::log::kWarning, "the display cannot be opened; running in the background");
    settings.background = true;
    return run_in_background(settings, instance);
  }
  // The platform exists before the session, which reaches the desktop
  // through it from its own thread; it outlives the session.
  desktop_platform platform;
  update_platform updater;
  std::unique_ptr<program_session> running = start_program_session(settings, &platform, &updater);
  if (!running) return kProgramSessionFailed;
  session& the_session = running->get();

  main_window::hooks hooks;
  hooks.launch_ui = [&the_session] { the_session.launch_ui(); };
  hooks.daily_reports = [&the_session] { send_program_daily_reports(the_session); };
  hooks.shutdown_event = [&the_session] { send_program_shutdown_event(the_session); };
  main_window window(platform, std::move(hooks),
                     settings.has_watch_link ? settings.stream_context.to_json() : std::string(),
                     desktop_web_data_dir(settings));
  window.navigate(the_session.ui_url());
  platform.add_tray_icon("varno-" + basis::HexEncode(settings.instance_name),
                         settings.custom_instance_name, [&window] { window.request_exit(); });
  window.install_signal_exit();
  // Another start asks for the window (empty text) or hands over a watch
  // link; the window acts on its loop.
  instance.listen([&window](const std::string& text) { window.instance_message(text); });

  install_analytics_parameters();
  window.set_session_ready();
  send_program_startup_events(the_session);

  const int code = window.run();
  instance.stop_listening();
  // The window sent the shutdown event when it closed.
  shut_down_program_session(running, false);
  return code;
}
