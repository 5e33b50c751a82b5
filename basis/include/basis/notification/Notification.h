#pragma once
// Base of every object posted to a NotificationCenter.

namespace basis {

// A notification type is a class derived from this one; observers match it by
// its exact dynamic type. Notifications are shared objects (std::shared_ptr).
class AbstractNotification {
 public:
  virtual ~AbstractNotification() = default;
};

}  // namespace basis
