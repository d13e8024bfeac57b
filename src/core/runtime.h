#pragma once
// The task runtime: a pool sized for blocking I/O, detached tasks, timers, and the
// hop to the main (event-loop) thread.
#include <chrono>
#include <functional>
#include <memory>

namespace pixtrove::runtime {

using Task = std::function<void()>;

// Starts the pool (at least 8 threads whatever the core count). Idempotent.
void start();
// Stops timers and joins the pool; pending tasks are dropped.
void shutdown();

// Runs the task on the pool, detached.
void spawn(Task task);

// A timer that fires once after the delay on the pool; cancel() stops it if it has
// not fired yet. Dropping the handle does not cancel.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};
std::shared_ptr<TimerHandle> run_after(std::chrono::milliseconds delay, Task task);
// Fires every period until cancelled.
std::shared_ptr<TimerHandle> run_every(std::chrono::milliseconds period, Task task);

// Queues the task on the main thread and returns at once.
void post_to_main(Task task);
// Runs the task on the main thread and waits for it; runs inline when already on it.
void run_on_main_and_wait(Task task);
bool on_main_thread();

}  // namespace pixtrove::runtime
