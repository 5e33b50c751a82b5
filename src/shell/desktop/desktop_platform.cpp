#include "desktop_platform.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "basis/log/Log.h"
#include "tray_texts.hpp"
#include "varno/headless_platform.hpp"
#include "varno/localization.hpp"

// A GSource that is ready whenever tasks or page texts wait, so they are
// handled in the pass of the loop after they arrived.
struct desktop_pump_source {
  GSource base;
  desktop_platform* platform;

  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<desktop_pump_source*>(source)->platform->has_work();
  }
  static gboolean check(GSource* source) {
    return reinterpret_cast<desktop_pump_source*>(source)->platform->has_work();
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<desktop_pump_source*>(source)->platform->run_pass();
    return G_SOURCE_CONTINUE;
  }
};

namespace {

GSourceFuncs desktop_pump_funcs = {desktop_pump_source::prepare,
                                   desktop_pump_source::check,
                                   desktop_pump_source::dispatch,
                                   nullptr,
                                   nullptr,
                                   nullptr};

constexpr size_t desktop_kept_notifications = 100;

// What a started opener's exit watch needs.
struct desktop_opener_watch {
  std::weak_ptr<bool> alive;
  desktop_platform* platform;
  std::string opener;
};

}  // namespace

desktop_platform::desktop_platform(std::string opener)
    : opener_(std::move(opener)),
      first_thread_(std::this_thread::get_id()),
      alive_(std::make_shared<bool>(true)) {
  pump_ = reinterpret_cast<desktop_pump_source*>(
      g_source_new(&desktop_pump_funcs, sizeof(desktop_pump_source)));
  pump_->platform = this;
  g_source_set_priority(&pump_->base, G_PRIORITY_DEFAULT);
  g_source_attach(&pump_->base, nullptr);
  notify_ready_ = notify_init("Varno");
  if (!notify_ready_) BASIS_LOG(basis::log::kDebug, "notifications are not available");
}

desktop_platform::~desktop_platform() {
  alive_.reset();
  g_source_destroy(&pump_->base);
  g_source_unref(&pump_->base);
  remove_tray_now();
  if (notification_ != nullptr) g_object_unref(G_OBJECT(notification_));
  if (notify_ready_) notify_uninit();
}

bool desktop_platform::has_work() const {
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    if (!tasks_.empty()) return true;
  }
  return drain_ && queue_.size() > 0;
}

void desktop_platform::run_pass() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      BASIS_LOG(basis::log::kError, "desktop task failed: {}", e.what());
    }
  }
  if (drain_) drain_(queue_);
}

void desktop_platform::run_on_first_thread(std::function<void()> task) {
  if (on_first_thread()) {
    task();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  g_main_context_wakeup(nullptr);
}

void desktop_platform::defer(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  g_main_context_wakeup(nullptr);
}

void desktop_platform::set_drain(std::function<void(web_message_queue&)> drain) {
  drain_ = std::move(drain);
}

void desktop_platform::wake() { g_main_context_wakeup(nullptr); }

void desktop_platform::post_web_message(const std::string& json) {
  if (!queue_.push(json)) {
    BASIS_LOG(basis::log::kDebug, "page message queue full: message dropped");
    return;
  }
  g_main_context_wakeup(nullptr);
}

void desktop_platform::open_url(const std::string& url) {
  if (!on_first_thread()) {
    run_on_first_thread([this, url] { open_url(url); });
    return;
  }
  if (!headless_platform::is_openable_url(url)) {
    BASIS_LOG(basis::log::kWarning, "refusing to open a URL that is not http or https");
    open_failed();
    return;
  }
  // argv only, no shell: the URL is one argument whatever it holds.
  gchar* argv[] = {const_cast<gchar*>(opener_.c_str()), const_cast<gchar*>(url.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
    BASIS_LOG(basis::log::kError, "cannot start {}: {}", opener_,
              error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    open_failed();
    return;
  }
  BASIS_LOG(basis::log::kInfo, "opening {} with {}", url, opener_);
  auto* watch = new desktop_opener_watch{alive_, this, opener_};
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid child, gint status, gpointer data) {
        auto* w = static_cast<desktop_opener_watch*>(data);
        g_spawn_close_pid(child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
        BASIS_LOG(basis::log::kError, "{} failed (status {})", w->opener, status);
        if (w->alive.lock()) w->platform->open_failed();
      },
      watch, [](gpointer data) { delete static_cast<desktop_opener_watch*>(data); });
}

void desktop_platform::open_failed() {
  show_notification(translate("User Interface Failure"), translate("Can't launch default browser"));
}

void desktop_platform::show_notification(const std::string& title, const std::string& text) {
  if (!on_first_thread()) {
    run_on_first_thread([this, title, text] { show_now(title, text); });
    return;
  }
  show_now(title, text);
}

void desktop_platform::show_now(const std::string& title, const std::string& text) {
  const notification_texts cut = make_notification_texts(title, text);
  {
    std::lock_guard<std::mutex> lock(shown_mutex_);
    if (shown_.size() == desktop_kept_notifications) shown_.pop_front();
    shown_.push_back({cut.title, cut.text});
  }
  BASIS_LOG(basis::log::kInfo, "notification: {}: {}", cut.title, cut.text);
  if (indicator_ != nullptr)
    app_indicator_set_title(static_cast<AppIndicator*>(indicator_), cut.tooltip.c_str());
  if (!notify_ready_) return;
  if (notification_ == nullptr) {
    notification_ = notify_notification_new(cut.title.c_str(), cut.text.c_str(), "video-display");
  } else {
    notify_notification_update(static_cast<NotifyNotification*>(notification_), cut.title.c_str(),
                               cut.text.c_str(), "video-display");
  }
  auto* n = static_cast<NotifyNotification*>(notification_);
  notify_notification_set_timeout(n, 10000);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    BASIS_LOG(basis::log::kDebug, "notification not shown: {}",
              error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
  }
}

std::vector<desktop_platform::notification> desktop_platform::notifications() const {
  std::lock_guard<std::mutex> lock(shown_mutex_);
  return {shown_.begin(), shown_.end()};
}

void desktop_platform::add_tray_icon(const std::string& id, bool custom_instance_name,
                                     std::function<void()> on_exit) {
  remove_tray_now();
  on_exit_ = std::move(on_exit);
  GtkWidget* menu = gtk_menu_new();
  const std::string label = gtk_mnemonic(translate(tray_exit_text(custom_instance_name, getpid())));
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* self = static_cast<desktop_platform*>(data);
                     // The exit removes this menu; leave its signal first.
                     self->defer([self] {
                       if (self->on_exit_) self->on_exit_();
                     });
                   }),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  AppIndicator* indicator =
      app_indicator_new(id.c_str(), "video-display", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, "Varno");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  tray_menu_ = menu;
  exit_item_ = item;
}

void desktop_platform::activate_tray_exit() {
  if (exit_item_ != nullptr) gtk_menu_item_activate(GTK_MENU_ITEM(exit_item_));
}

bool desktop_platform::remove_tray_icon() {
  if (!on_first_thread()) {
    run_on_first_thread([this] { remove_tray_now(); });
    return true;
  }
  return remove_tray_now();
}

bool desktop_platform::remove_tray_now() {
  if (indicator_ == nullptr) return false;
  auto* indicator = static_cast<AppIndicator*>(indicator_);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  indicator_ = nullptr;
  exit_item_ = nullptr;
  if (tray_menu_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(tray_menu_));
    g_object_unref(tray_menu_);
    tray_menu_ = nullptr;
  }
  return true;
}
