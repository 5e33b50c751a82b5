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

#include "basis/notification/Notification.h"
#include "basis/notification/Observer.h"

namespace basis {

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
    std::shared_ptr<AbstractObserver> handle(new ApatheticObserver<T>(std::move(callback)),
                                             Deleter(this));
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
