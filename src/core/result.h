#pragma once
// A value or an AppError. Services return this; exceptions never cross a layer.
#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "core/app_error.h"

namespace pixtrove {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const AppError& error() const { assert(!ok()); return std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, AppError> v_;
};

struct Unit {};

// Result of work that has no value of its own.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(AppError error) : error_(std::move(error)) {}
  static Status success() { return {}; }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const AppError& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<AppError> error_;
};

}  // namespace pixtrove
