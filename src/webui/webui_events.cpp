#include "webui/webui_events.hpp"

#include "varno/analytics_api.hpp"

void facade_event_sink::send_event(const std::string& event_name, const std::string& action,
                                   const std::string& label_key, const std::string& label_value) {
  if (facade_ != nullptr) facade_->send_event(event_name, action, label_key, label_value);
}

void facade_event_sink::reset_counters() {
  if (facade_ != nullptr) facade_->reset_counters();
}
