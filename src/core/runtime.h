#pragma once
// The task runtime: a pool sized for blocking I/O, detached tasks, timers, and the
// hop to the main (event-loop) thread.
#include <chrono>
#include <functional>
#include <memory>

namespace pixtrove::runtime {

using Task = std::function<void()>;

// Starts the pool (at least 8 threads whatever the core count). Idempotent; spawn
// and the timers start it on first use too.
void start();
// Stops the timers and the pool: queued tasks are dropped, running ones get up to
// `grace` to finish; threads still blocked after that are left to the process exit.
// Later tasks are dropped until start() is called again.
void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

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
// Returns without running it when the event loop ends before it gets there.
void run_on_main_and_wait(Task task);
bool on_main_thread();

}  // namespace pixtrove::runtime
