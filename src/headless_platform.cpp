#include "varno/headless_platform.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "basis/log/Log.h"
#include "varno/localization.hpp"

extern char** environ;

namespace {

void headless_platform_say_open_by_hand(const std::string& url) {
  std::fprintf(stderr, "varno: no browser could be opened; open %s in a browser\n", url.c_str());
  std::fflush(stderr);
}

}  // namespace

headless_platform::headless_platform(std::string opener) : opener_(std::move(opener)) {}

headless_platform::~headless_platform() { wait_for_openers(); }

bool headless_platform::is_openable_url(const std::string& url) {
  auto starts_with_nocase = [&url](const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!starts_with_nocase("http://") && !starts_with_nocase("https://")) return false;
  // Control bytes have no place in a URL; a zero byte would also cut the
  // argument short.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void headless_platform::open_url(const std::string& url) {
  if (!is_openable_url(url)) {
    BASIS_LOG(basis::log::kWarning, "refusing to open a URL that is not http or https");
    show_notification(translate("User Interface Failure"),
                      translate("Can't launch default browser"));
    return;
  }
  // argv only, no shell: the URL is one argument whatever it holds. The
  // opener's complaints (and a browser's chatter) stay off the program's
  // output: a failure is said once, below, in the program's words.
  std::vector<char*> argv = {const_cast<char*>(opener_.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // Only standard input, output and error: the browser it may start must not
  // hold the web server's socket, the logs or any other descriptor of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = posix_spawnp(&pid, opener_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    BASIS_LOG(basis::log::kWarning, "cannot start {}: {}", opener_, std::strerror(rc));
    headless_platform_say_open_by_hand(url);
    show_notification(translate("User Interface Failure"),
                      translate("Can't launch default browser"));
    return;
  }
  BASIS_LOG(basis::log::kInfo, "opening {} with {}", url, opener_);
  std::lock_guard<std::mutex> lock(openers_mutex_);
  openers_.emplace_back([this, pid, url] { reap(pid, url); });
}

void headless_platform::reap(pid_t pid, const std::string& url) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  // No browser is a state of the machine, not a fault of the program.
  BASIS_LOG(basis::log::kWarning, "{} failed (status {})", opener_, status);
  headless_platform_say_open_by_hand(url);
  show_notification(translate("User Interface Failure"), translate("Can't launch default browser"));
}

void headless_platform::wait_for_openers() {
  std::vector<std::thread> openers;
  {
    std::lock_guard<std::mutex> lock(openers_mutex_);
    openers.swap(openers_);
  }
  for (auto& opener : openers) opener.join();
}

void headless_platform::show_notification(const std::string& title, const std::string& text) {
  BASIS_LOG(basis::log::kInfo, "notification: {}: {}", title, text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (notifications_.size() == max_kept_notifications) notifications_.pop_front();
  notifications_.push_back({title, text});
}

bool headless_platform::remove_tray_icon() { return false; }

void headless_platform::post_web_message(const std::string& json) {
  if (basis::log::Enabled(basis::log::kInfo)) {
    // One line: a JSON text holds no raw line break inside its strings.
    std::string line = json;
    std::replace(line.begin(), line.end(), '\n', ' ');
    BASIS_LOG(basis::log::kInfo, "page message: {}", line);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (web_messages_.size() >= max_web_messages ||
      json.size() > max_web_message_bytes - web_message_bytes_) {
    ++dropped_web_messages_;
    return;
  }
  web_messages_.push_back(json);
  web_message_bytes_ += json.size();
}

bool headless_platform::pop_web_message(std::string& json) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (web_messages_.empty()) return false;
  json = std::move(web_messages_.front());
  web_messages_.pop_front();
  web_message_bytes_ -= json.size();
  return true;
}

size_t headless_platform::web_messages_waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return web_messages_.size();
}

size_t headless_platform::web_message_bytes_waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return web_message_bytes_;
}

size_t headless_platform::web_messages_dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_web_messages_;
}

std::vector<headless_platform::notification> headless_platform::notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {notifications_.begin(), notifications_.end()};
}

bool headless_update_platform::verify_installer(const std::string& file_name) {
  if (!verify_) {
    BASIS_LOG(basis::log::kWarning, "no installer verifier: refusing {}", file_name);
    return false;
  }
  return verify_(file_name);
}

bool headless_update_platform::verify_open_installer(int fd, const std::string&) {
  return verify_installer("/proc/self/fd/" + std::to_string(fd));
}
