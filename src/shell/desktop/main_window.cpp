#include "main_window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "basis/log/Log.h"
#include "page_messages.hpp"
#include "varno/headless_platform.hpp"

namespace {

// The page's side of the messages: window.chrome.webview with postMessage
// and the "message" event. Texts that arrive before the page listens wait
// for its first listener (at most 1000).
const char* const main_window_bridge_script = R"JS((function () {
  'use strict';
  if (window.chrome && window.chrome.webview) return;
  var listeners = [];
  var waiting = [];
  function dispatch(data) {
    var event = new MessageEvent('message', {data: data});
    listeners.slice().forEach(function (listener) {
      try { listener.call(webview, event); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  var webview = {
    postMessage: function (message) {
      window.webkit.messageHandlers.varno.postMessage(JSON.stringify(message));
    },
    addEventListener: function (type, listener) {
      if (type !== 'message' || typeof listener !== 'function') return;
      if (listeners.indexOf(listener) < 0) listeners.push(listener);
      if (waiting.length) {
        var held = waiting;
        waiting = [];
        setTimeout(function () { held.forEach(dispatch); });
      }
    },
    removeEventListener: function (type, listener) {
      var i = listeners.indexOf(listener);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    }
  };
  Object.defineProperty(window, 'chrome', {value: Object.freeze({webview: Object.freeze(webview)})});
  Object.defineProperty(window, '__varnoDeliver', {value: function (data) {
    if (listeners.length) dispatch(data);
    else if (waiting.length < 1000) waiting.push(data);
    else return false;
    return true;
  }});
})();)JS";

// How long the exit waits for the page to take its last texts.
constexpr unsigned main_window_quit_grace_ms = 2000;

struct main_window_post_ticket {
  std::weak_ptr<main_window*> window;
  std::string text;
};

}  // namespace

bool main_window::init_desktop(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

main_window::main_window(desktop_platform& platform, hooks hooks, std::string watch_context_json,
                         std::string web_data_dir)
    : platform_(platform), hooks_(std::move(hooks)), self_(std::make_shared<main_window*>(this)) {
  state_.watch_context_json = std::move(watch_context_json);
  loop_ = g_main_loop_new(nullptr, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Varno");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_icon_name(GTK_WINDOW(window), "video-display");
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  window_ = window;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::varno", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "varno");
  WebKitUserScript* bridge =
      webkit_user_script_new(main_window_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitWebContext* context = nullptr;
  if (!web_data_dir.empty()) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", web_data_dir.c_str(), "base-cache-directory",
        (web_data_dir + "/cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  GtkWidget* view =
      context != nullptr
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                    "website-policies", policies, "web-context", context, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                    "website-policies", policies, nullptr));
  if (context != nullptr) g_object_unref(context);
  g_object_unref(policies);
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  gtk_container_add(GTK_CONTAINER(window), view);
  web_view_ = view;
  state_.page_exists = true;

  platform_.set_drain([this](web_message_queue& queue) { drain_web_messages(queue, *this); });
  daily_timer_ = g_timeout_add_seconds(
      24 * 60 * 60,
      [](gpointer data) -> gboolean {
        static_cast<main_window*>(data)->event(shell_event::daily_timer);
        return G_SOURCE_CONTINUE;
      },
      this);
}

main_window::~main_window() {
  self_.reset();
  platform_.set_drain({});
  for (unsigned& id : signal_sources_) {
    if (id != 0) g_source_remove(id);
  }
  if (daily_timer_ != 0) g_source_remove(daily_timer_);
  if (quit_timer_ != 0) g_source_remove(quit_timer_);
  if (web_view_ != nullptr) g_signal_handlers_disconnect_by_data(web_view_, this);
  if (web_view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(web_view_)), this);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_main_loop_unref(static_cast<GMainLoop*>(loop_));
}

void main_window::event(shell_event e, const std::string& text) {
  handle_shell_event(e, text, state_, *this);
}

void main_window::navigate(const std::string& ui_url) {
  // The origin with its slash: "http://127.0.0.1:<port>/".
  const size_t scheme = ui_url.find("://");
  const size_t path =
      scheme == std::string::npos ? std::string::npos : ui_url.find('/', scheme + 3);
  origin_ = path == std::string::npos ? ui_url + "/" : ui_url.substr(0, path + 1);
  if (web_view_ == nullptr) return;
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_), ui_url.c_str());
}

void main_window::set_session_ready() { state_.context_set = true; }

int main_window::run() {
  if (!quit_requested_) g_main_loop_run(static_cast<GMainLoop*>(loop_));
  return 0;
}

void main_window::install_signal_exit() {
  const int signals[2] = {SIGINT, SIGTERM};
  for (int i = 0; i < 2; ++i) {
    if (signal_sources_[i] != 0) continue;
    signal_sources_[i] = g_unix_signal_add(
        signals[i],
        [](gpointer data) -> gboolean {
          static_cast<main_window*>(data)->event(shell_event::exit_command);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

void main_window::request_exit() {
  platform_.defer([weak = std::weak_ptr<main_window*>(self_)] {
    if (auto self = weak.lock()) (*self)->event(shell_event::exit_command);
  });
}

void main_window::instance_message(const std::string& text) {
  platform_.defer([weak = std::weak_ptr<main_window*>(self_), text] {
    if (auto self = weak.lock()) (*self)->event(shell_event::instance_message, text);
  });
}

void main_window::present() {
  platform_.run_on_first_thread([weak = std::weak_ptr<main_window*>(self_)] {
    if (auto self = weak.lock()) (*self)->present_window();
  });
}

void main_window::close() {
  if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
}

// --- shell_actions

void main_window::post_to_page_now(const std::string& json) {
  if (page_ready() && is_strict_json(json)) post(json);
}

void main_window::post_web_message(const std::string& json) { platform_.post_web_message(json); }

void main_window::hide_window() {
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
}

void main_window::present_window() {
  if (window_ == nullptr) return;
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void main_window::quit_loop() {
  quit_requested_ = true;
  if (pending_posts_ == 0) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop_));
    return;
  }
  // The page still has texts to take (the exit message among them).
  quit_timer_ = g_timeout_add(
      main_window_quit_grace_ms,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<main_window*>(data);
        self->quit_timer_ = 0;
        BASIS_LOG(basis::log::kWarning, "the page did not take its last messages in time");
        g_main_loop_quit(static_cast<GMainLoop*>(self->loop_));
        return G_SOURCE_REMOVE;
      },
      this);
}

void main_window::send_shutdown_event() {
  if (hooks_.shutdown_event) hooks_.shutdown_event();
}

bool main_window::remove_tray_icon() { return platform_.remove_tray_icon(); }

void main_window::launch_ui() {
  if (hooks_.launch_ui) hooks_.launch_ui();
}

void main_window::daily_reports() {
  if (hooks_.daily_reports) hooks_.daily_reports();
}

void main_window::open_url(const std::string& url) { platform_.open_url(url); }

// --- page_sink

bool main_window::page_ready() const { return web_view_ != nullptr && page_loaded_; }

void main_window::post(const std::string& json) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(json.c_str()));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  ++pending_posts_;
  auto* ticket = new main_window_post_ticket{self_, json};
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(web_view_), "return window.__varnoDeliver(JSON.parse(text));", -1, arguments,
      nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<main_window_post_ticket> ticket(
            static_cast<main_window_post_ticket*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        const bool delivered =
            value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (error != nullptr) {
          BASIS_LOG(basis::log::kError, "failed to send message to the page: {}", error->message);
          g_error_free(error);
        }
        if (value != nullptr) g_object_unref(value);
        // Each text the page took or missed, on one line (JSON texts from
        // the program may be indented).
        std::string line = ticket->text;
        std::replace(line.begin(), line.end(), '\n', ' ');
        BASIS_LOG(basis::log::kDebug, "the page {} {}", delivered ? "took" : "did not take", line);
        if (auto window = ticket->window.lock()) (*window)->post_done(delivered);
      },
      ticket);
  g_variant_unref(arguments);
}

void main_window::post_done(bool delivered) {
  if (pending_posts_ > 0) --pending_posts_;
  if (delivered) ++delivered_;
  if (quit_requested_ && pending_posts_ == 0) {
    if (quit_timer_ != 0) {
      g_source_remove(quit_timer_);
      quit_timer_ = 0;
    }
    g_main_loop_quit(static_cast<GMainLoop*>(loop_));
  }
}

bool main_window::same_origin(const std::string& uri) const {
  return !origin_.empty() && uri.compare(0, origin_.size(), origin_) == 0;
}

// --- GTK and WebKit signals

int main_window::on_delete(void*, void*, void* self) {
  static_cast<main_window*>(self)->event(shell_event::close_window);
  // The window stays until the program ends.
  return TRUE;
}

void main_window::on_destroy(void*, void* self) {
  auto* window = static_cast<main_window*>(self);
  window->event(shell_event::destroy_window);
  window->window_ = nullptr;
  window->web_view_ = nullptr;
  window->state_.page_exists = false;
}

void main_window::on_load_changed(void*, int load_event, void* self) {
  auto* window = static_cast<main_window*>(self);
  if (load_event == WEBKIT_LOAD_STARTED) {
    window->page_loaded_ = false;
  } else if (load_event == WEBKIT_LOAD_FINISHED) {
    window->page_loaded_ = true;
    window->event(shell_event::navigation_completed);
    window->platform_.wake();
  }
}

void main_window::on_script_message(void*, void* result, void* self) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSCValue* value =
      webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(result));
#pragma GCC diagnostic pop
  if (value == nullptr || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  if (text == nullptr) return;
  const std::string message(text);
  g_free(text);
  static_cast<main_window*>(self)->event(shell_event::page_message, message);
}

int main_window::on_decide_policy(void*, void* decision, int type, void* self) {
  auto* window = static_cast<main_window*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  auto* navigation = static_cast<WebKitNavigationPolicyDecision*>(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && window->same_origin(target)) {
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  // Everything else leaves the window: a link the user followed opens in
  // the browser, anything a script started on its own is dropped.
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  if (webkit_navigation_action_is_user_gesture(action) &&
      headless_platform::is_openable_url(target)) {
    window->platform_.open_url(target);
  }
  return TRUE;
}
