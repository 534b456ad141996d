// A bounded FIFO between threads with a one-way stop flag: the hand-over of
// the training loops' producers. Waits that a stop must end run in slices of
// at most `slice`, so a stop is seen within one slice; the consumer's
// take_for waits for an item only, whatever the flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlib {

template <class T>
class StopQueue {
 public:
  explicit StopQueue(std::size_t capacity, std::chrono::milliseconds slice = std::chrono::milliseconds(100))
      : capacity_(capacity > 0 ? capacity : 1), slice_(slice) {}
  StopQueue(const StopQueue&) = delete;
  StopQueue& operator=(const StopQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Appends once there is room. False, with nothing added, once stopped
  // (checked before every try).
  bool put(T item) {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (items_.size() < capacity_) {
        items_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
        return true;
      }
      changed_.wait_for(lock, slice_);
    }
    return false;
  }

  // Waits in waits of `step` until there is room: false once stopped.
  bool wait_for_room(std::chrono::milliseconds step) {
    std::unique_lock lock(mutex_);
    while (!stop_ && items_.size() >= capacity_) changed_.wait_for(lock, step);
    return !stop_;
  }

  // The next item, or nothing after `timeout`.
  std::optional<T> take_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return pop(lock);
  }

  // The next item, or nothing once stopped.
  std::optional<T> take_unless_stopped() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!items_.empty()) return pop(lock);
      changed_.wait_for(lock, slice_);
    }
    return std::nullopt;
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

  bool stopped() const {
    const std::lock_guard lock(mutex_);
    return stop_;
  }

 private:
  T pop(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    changed_.notify_all();  // room for the producer
    return item;
  }

  const std::size_t capacity_;
  const std::chrono::milliseconds slice_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool stop_ = false;
};

}  // namespace quorlib
