#pragma once
// The task runtime: three lanes of worker threads, detached tasks, timers, and the
// hop to the main (event-loop) thread.
//
// The quick lane is a fixed set of threads for the commands that finish in their
// usual time, so a page calling them in a flood cannot make threads without end.
// Work that waits on something outside the app (a person at a dialog, the network,
// a child process) runs on the waiting lane instead, which grows a thread whenever
// none is idle and lets idle ones go: no wait can hold a thread a quick command
// needs. Hotkey tasks and timers have a growing lane of their own that nothing a
// page or a transfer starts can fill, so a shortcut never queues behind them.
//
// A growing lane never queues silently: a task that finds no idle thread and cannot
// get a new one (the lane at its ceiling, or no thread to be had) is refused, and
// the one who asked gets false to report.
#include <chrono>
#include <functional>
#include <memory>

namespace pixtrove::runtime {

using Task = std::function<void()>;

// Starts the quick lane (at least 8 threads whatever the core count). Idempotent;
// spawn and the timers start it on first use too.
void start();
// Stops the timers and both lanes: queued tasks are dropped, running ones get up to
// `grace` to finish; threads still blocked after that are left to the process exit.
// Later tasks are dropped until start() is called again.
void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

// Runs the task on the quick lane, detached. False (the task dropped) only after
// shutdown or when the lane has no thread at all.
bool spawn(Task task);
// Runs the task on the waiting lane, detached: for anything that waits on a person,
// the network or a child process. False when it was refused (see above).
bool spawn_waiting(Task task);
// Runs a hotkey's task on the hotkey and timer lane, detached.
bool spawn_hotkey(Task task);

// A timer that fires once after the delay on the hotkey and timer lane, so its task
// must not wait outside the app (hand such work to spawn_waiting); cancel() stops it if it has
// not fired yet. Dropping the handle does not cancel.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};
std::shared_ptr<TimerHandle> run_after(std::chrono::milliseconds delay, Task task);
// A timer for work that waits outside the app: once due, the task goes to the waiting
// lane (asked again a moment later while that lane is full).
std::shared_ptr<TimerHandle> run_after_waiting(std::chrono::milliseconds delay, Task task);
// Fires every period until cancelled.
std::shared_ptr<TimerHandle> run_every(std::chrono::milliseconds period, Task task);

// Queues the task on the main thread and returns at once.
void post_to_main(Task task);
// Runs the task on the main thread and waits for it; runs inline when already on it.
// Returns without running it when the event loop ends before it gets there.
void run_on_main_and_wait(Task task);
bool on_main_thread();

// For tests: the next `count` threads a lane tries to make fail as if the system had
// none left.
void fail_next_thread_starts_for_tests(unsigned count);

}  // namespace pixtrove::runtime
