#pragma once
// What a test hangs on its own locals comes off again on every way out of the test,
// an assertion that ends it early among them, so a late event or call never reaches
// a finished test's stack. Declared after the locals it refers to, it goes first.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/events.h"

namespace pixtrove::testing {

// A back-end listener of one event for as long as the scope lasts.
class ScopedListener {
 public:
  ScopedListener(std::string name, EventListener listener) : id_(listen_app_event(std::move(name), std::move(listener))) {}
  ~ScopedListener() { stop(); }
  ScopedListener(const ScopedListener&) = delete;
  ScopedListener& operator=(const ScopedListener&) = delete;

  // Ends it before the scope does, for a test that then looks at what it heard.
  void stop() {
    if (id_) unlisten_app_event(*id_);
    id_.reset();
  }

 private:
  std::optional<int> id_;
};

// Runs its function when the scope ends, however it ends: takes back a hook or a
// callback the test installed.
class AtScopeExit {
 public:
  explicit AtScopeExit(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~AtScopeExit() { undo_(); }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace pixtrove::testing
