#pragma once
// Stopping a job that waits outside the app (a transfer, a sync, an update
// download) from another thread. The job's owner keeps a CancelFlag; the job runs
// inside a CancelScope on its thread, and whatever waits there (the HTTP client
// between its progress reports) asks cancel_requested() and gives up.
#include <atomic>
#include <memory>

namespace pixtrove {

class CancelFlag {
 public:
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

// Makes the flag the current thread's for its lifetime (scopes nest).
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<const CancelFlag> flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<const CancelFlag> previous_;
};

// True when the current thread runs inside a scope whose flag was set.
bool cancel_requested();
// True when the current thread runs inside any scope (so a wait must look).
bool in_cancel_scope();

}  // namespace pixtrove
