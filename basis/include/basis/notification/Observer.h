#pragma once
// Observers of a NotificationCenter.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "basis/notification/Notification.h"

namespace basis {

// The registry key of a notification type.
template <typename T>
size_t NotificationTypeKey() {
  return typeid(T).hash_code();
}

class AbstractObserver {
 public:
  virtual ~AbstractObserver() = default;
  virtual void notify(const std::shared_ptr<AbstractNotification>& notification) = 0;
  // The key of the notification type observed.
  virtual size_t notificationType() const = 0;
};

template <typename T>
class ObserverBase : public AbstractObserver {
 public:
  size_t notificationType() const override { return NotificationTypeKey<T>(); }
};

// Ignores the notification's content and runs a callback, one call at a time.
// A callback must not post a notification that reaches its own observer (the
// observer's lock is not re-entrant).
template <typename T>
class ApatheticObserver : public ObserverBase<T> {
 public:
  explicit ApatheticObserver(std::function<void()> callback) : callback_(std::move(callback)) {}
  void notify(const std::shared_ptr<AbstractNotification>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_();
  }

 private:
  std::mutex mutex_;
  std::function<void()> callback_;
};

}  // namespace basis
