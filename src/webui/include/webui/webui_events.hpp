#pragma once
// The analytics events the web server's routes send: the failure action of a
// guarded route and the reset of the viewer-session counters. In the program
// they go to the analytics facade; tests record them.
#include <string>

class analytics_api;

class webui_event_sink {
 public:
  virtual void send_event(const std::string& event_name, const std::string& action,
                          const std::string& label_key, const std::string& label_value) = 0;
  virtual void reset_counters() = 0;

 protected:
  ~webui_event_sink() = default;
};

// Forwards to the analytics facade (not owned; null sends nothing).
class facade_event_sink final : public webui_event_sink {
 public:
  explicit facade_event_sink(analytics_api* facade) : facade_(facade) {}
  void send_event(const std::string& event_name, const std::string& action,
                  const std::string& label_key, const std::string& label_value) override;
  void reset_counters() override;

 private:
  analytics_api* facade_;
};
