#include "basis/notification/NotificationCenter.h"

#include <vector>

namespace basis {

void NotificationCenter::Deleter::operator()(AbstractObserver* observer) const {
  if (entry_ && center_) center_->_removeObserver(*entry_);
  delete observer;
}

void NotificationCenter::_addObserver(const std::shared_ptr<AbstractObserver>& handle) {
  const size_t key = handle->notificationType();
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = registry_.emplace(key, handle);
  if (auto* deleter = std::get_deleter<Deleter>(handle)) deleter->entry_ = entry;
}

void NotificationCenter::_removeObserver(Registry::iterator entry) {
  std::weak_ptr<AbstractObserver> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  dropped = std::move(entry->second);
  registry_.erase(entry);
}

void NotificationCenter::post(const std::shared_ptr<AbstractNotification>& notification) {
  if (!notification) return;
  const auto& object = *notification;
  const size_t key = typeid(object).hash_code();
  std::vector<std::weak_ptr<AbstractObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto range = registry_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) observers.push_back(it->second);
  }
  for (const auto& weak : observers) {
    // The strong reference keeps the observer alive for the whole call even
    // if its callback drops the last handle; the deleter then runs here.
    if (auto observer = weak.lock()) observer->notify(notification);
  }
}

bool NotificationCenter::hasObservers(size_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.count(key) != 0;
}

bool NotificationCenter::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.empty();
}

size_t NotificationCenter::observerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registry_.size();
}

}  // namespace basis
