#pragma once
// One lock around one value. Holders copy, take or replace the value and release
// at once; the lock is never held across I/O, a network call, a sleep or a hop to
// the main thread.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace pixtrove {

template <typename T, typename Mutex>
class BasicCell {
 public:
  BasicCell() = default;
  explicit BasicCell(T value) : value_(std::move(value)) {}

  T get() const {
    auto lock = read_lock();
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Replaces the value and hands back the old one.
  T exchange(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
    return value;
  }
  // Runs fn(T&) under the write lock; fn must not block.
  template <typename Fn>
  decltype(auto) update(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return fn(value_);
  }
  // Runs fn(const T&) under the read lock; fn must not block.
  template <typename Fn>
  decltype(auto) read(Fn&& fn) const {
    auto lock = read_lock();
    return fn(static_cast<const T&>(value_));
  }

 private:
  auto read_lock() const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      return std::shared_lock(mutex_);
    } else {
      return std::unique_lock(mutex_);
    }
  }
  mutable Mutex mutex_;
  T value_{};
};

template <typename T>
using MutexCell = BasicCell<T, std::mutex>;
template <typename T>
using RwCell = BasicCell<T, std::shared_mutex>;

// Takes the value out of an optional cell, leaving it empty.
template <typename T, typename M>
std::optional<T> take(BasicCell<std::optional<T>, M>& cell) {
  return cell.exchange(std::nullopt);
}

}  // namespace pixtrove
