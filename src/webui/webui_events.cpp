#include "webui/webui_events.hpp"

#if __has_include("varno/analytics_api.hpp")
#include "varno/analytics_api.hpp"
#define WEBUI_HAVE_ANALYTICS_FACADE 1
#endif

void facade_event_sink::send_event(const std::string& event_name, const std::string& action,
                                   const std::string& label_key, const std::string& label_value) {
#ifdef WEBUI_HAVE_ANALYTICS_FACADE
  if (facade_ != nullptr) facade_->send_event(event_name, action, label_key, label_value);
#else
  (void)event_name, (void)action, (void)label_key, (void)label_value;
#endif
}

void facade_event_sink::reset_counters() {
#ifdef WEBUI_HAVE_ANALYTICS_FACADE
  if (facade_ != nullptr) facade_->reset_counters();
#endif
}
