#pragma once
// Publish-subscribe by notification type.
//
// A producer posts a notification object to a NotificationCenter; every
// observer registered for the notification's exact dynamic type is called,
// synchronously on the posting thread and without the centre's lock held.
// A subscription lasts as long as the handle that addObserver returns: the
// registry holds observers weakly, and dropping the last copy of the handle
// unregisters and deletes the observer.
//
//   auto handle = center.addObserver<Transmitter::StartedNotification>([] { ... });
//   center.post(std::make_shared<Transmitter::StartedNotification>());
//
// The centre must outlive every handle made from it.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

namespace basis {

class AbstractNotification {
 public:
  virtual ~AbstractNotification() = default;
};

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

class NotificationCenter {
 public:
  // Ordered multimap: its iterators stay valid while other entries come and
  // go, so a handle can keep the iterator of its own entry; entries of one key
  // keep their registration order.
  using Registry = std::multimap<size_t, std::weak_ptr<AbstractObserver>>;

  // Deleter of a subscription handle: removes the registry entry, then
  // deletes the observer.
  class Deleter {
   public:
    explicit Deleter(NotificationCenter* center) : center_(center) {}
    void operator()(AbstractObserver* observer) const;

   private:
    friend class NotificationCenter;
    NotificationCenter* center_;
    std::optional<Registry::iterator> entry_;
  };

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Subscribes `callback` (not empty) to notifications of type T.
  template <typename T>
  std::shared_ptr<AbstractObserver> addObserver(std::function<void()> callback) {
    std::shared_ptr<AbstractObserver> handle(new ApatheticObserver<T>(std::move(callback)), Deleter(this));
    _addObserver(handle);
    return handle;
  }

  // Calls every live observer of the notification's exact type, in
  // registration order, on this thread. An exception from an observer ends
  // the delivery and reaches the caller.
  void post(const std::shared_ptr<AbstractNotification>& notification);

  // Posts a new default-constructed T and returns it.
  template <typename T>
  std::shared_ptr<T> post() {
    auto notification = std::make_shared<T>();
    post(notification);
    return notification;
  }

  bool hasObservers(size_t key) const;
  bool empty() const;
  size_t observerCount() const;

  // Registers a handle made with a Deleter of this centre.
  void _addObserver(const std::shared_ptr<AbstractObserver>& handle);
  void _removeObserver(Registry::iterator entry);

 private:
  mutable std::mutex mutex_;
  Registry registry_;
};

}  // namespace basis
