// The program's window, tray and platform on their own, for tests:
//   desktop_window_probe <url> <control folder> <context JSON>
// Shows the window with <url>; once the page has loaded, posts "{oops" (which
// must be dropped) and then <context JSON> from another thread through the
// platform's queue. Steered by files appearing in <control folder>: "close"
// closes the window as the window manager's button does, "tray-exit"
// chooses the tray's exit item. Prints what happened; exits with the
// window's exit code (3 when no display can be opened).
#include <glib.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "desktop_platform.hpp"
#include "main_window.hpp"

namespace {

struct ProbeState {
  desktop_platform* platform;
  main_window* window;
  std::string control;
  std::string context;
  bool posted = false;
  std::thread poster;
};

bool ProbeFileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: desktop_window_probe <url> <control folder> <context JSON>\n");
    return 2;
  }
  if (!main_window::init_desktop(&argc, &argv)) {
    std::printf("no display\n");
    return 3;
  }
  desktop_platform platform;
  main_window::hooks hooks;
  hooks.launch_ui = [] { std::printf("launch ui\n"); };
  hooks.shutdown_event = [] { std::printf("shutdown event\n"); };
  hooks.daily_reports = [] { std::printf("daily reports\n"); };
  main_window window(platform, hooks);
  window.navigate(argv[1]);
  platform.add_tray_icon("varno-probe", true, [&window] { window.request_exit(); });
  window.install_signal_exit();
  window.set_session_ready();

  ProbeState state{&platform, &window, argv[2], argv[3], false, {}};
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<ProbeState*>(data);
        if (!s->posted && s->window->page_loaded()) {
          s->posted = true;
          std::printf("page loaded\n");
          std::fflush(stdout);
          // The session thread's road: another thread posts through the queue.
          s->poster = std::thread([s] {
            s->platform->post_web_message("{oops");
            s->platform->post_web_message(s->context);
          });
        }
        if (ProbeFileExists(s->control + "/close")) {
          ::unlink((s->control + "/close").c_str());
          std::printf("closing\n");
          s->window->close();
        }
        if (ProbeFileExists(s->control + "/tray-exit")) {
          ::unlink((s->control + "/tray-exit").c_str());
          std::printf("tray exit\n");
          s->platform->activate_tray_exit();
        }
        std::fflush(stdout);
        return G_SOURCE_CONTINUE;
      },
      &state);
  const int code = window.run();
  if (state.poster.joinable()) state.poster.join();
  std::printf("tray icon %s\n", platform.has_tray_icon() ? "present" : "removed");
  std::printf("texts delivered %zu\n", window.texts_delivered());
  std::printf("exit %d\n", code);
  return code;
}
