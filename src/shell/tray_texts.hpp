#pragma once
// The texts the tray and the notifications show, prepared apart from the
// desktop calls: cut to their limits without splitting a UTF-8 sequence,
// and the tray menu's item with its keyboard mnemonic in GTK's form.
#include <cstddef>
#include <string>
#include <sys/types.h>

// Limits, in characters (Unicode code points).
constexpr size_t notification_title_limit = 63;
constexpr size_t notification_text_limit = 255;
constexpr size_t tray_tooltip_limit = 127;

// The first `max_chars` characters of `text`. Bytes that are not well-formed
// UTF-8 become U+FFFD first, so the result is always valid UTF-8.
std::string cut_utf8(const std::string& text, size_t max_chars);

struct notification_texts {
  std::string title;
  std::string text;
  // After a notification the tray's tooltip shows its text.
  std::string tooltip;
};
notification_texts make_notification_texts(const std::string& title, const std::string& text);

// The exit item's text before translation: "E&xit", followed by " (<pid>)"
// for a custom instance name, so several instances can be told apart.
std::string tray_exit_text(bool custom_instance_name, pid_t pid);

// A menu text with '&' marking the mnemonic ("E&xit", "&&" for a literal
// '&') in GTK's form ("E_xit", '_' doubled): the text for
// gtk_menu_item_new_with_mnemonic.
std::string gtk_mnemonic(const std::string& text);
