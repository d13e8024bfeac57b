#include "core/runtime.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/logging.h"

namespace pixtrove::runtime {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::runtime";
using Clock = std::chrono::steady_clock;

void run_guarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kTarget, "task failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "task failed with an unknown exception");
  }
}

std::atomic<unsigned> injected_thread_failures{0};

bool take_injected_failure() {
  unsigned left = injected_thread_failures.load();
  while (left > 0 && !injected_thread_failures.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// A lane of worker threads. `floor` threads start with it and stay; past them a task
// that finds no idle worker gets a new thread, up to `ceiling` (beyond, it is
// refused), and a thread idle for `linger` ends. The quick lane is fixed (floor ==
// ceiling); the waiting lane starts empty and grows with whatever is waiting outside
// the app at the moment.
class Pool {
 public:
  Pool(const char* thread_name, unsigned floor, unsigned ceiling, std::chrono::milliseconds linger)
      : name_(thread_name), floor_(floor), ceiling_(std::max(floor, ceiling)), linger_(linger) {}

  void start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    // A thread that cannot be made now is made by a later spawn.
    for (unsigned i = live_; i < floor_; ++i) add_worker();
  }

  // Before the first start the pool starts itself; after shutdown tasks are dropped.
  // A task no thread can take is refused rather than left queued: on a growing lane
  // one that finds no idle thread and gets no new one, on any lane one with no thread
  // at all.
  bool spawn(Task task) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        log::debug(kTarget, "task dropped: the runtime is shut down");
        return false;
      }
    }
    start();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      if (free_workers() < queue_.size() && live_ < ceiling_) add_worker();
      const bool grows = floor_ < ceiling_;
      if (live_ == 0 || (grows && free_workers() < queue_.size())) {
        queue_.pop_back();
        log::error(kTarget, "task refused: the {} lane has no free thread ({} of {} busy)", name_, busy_, ceiling_);
        return false;
      }
    }
    wake_.notify_one();
    return true;
  }

  void shutdown(std::chrono::milliseconds grace) {
    std::map<std::thread::id, std::thread> workers;
    {
      std::unique_lock lock(mutex_);
      if (!running_) return;
      running_ = false;
      stopped_ = true;
      queue_.clear();
      workers.swap(workers_);
    }
    wake_.notify_all();
    std::unique_lock lock(mutex_);
    const bool all_done = exited_.wait_for(lock, grace, [this] { return live_ == 0; });
    lock.unlock();
    for (auto& [id, t] : workers) {
      // A worker still blocked in I/O, or the caller itself, is left to process exit.
      if (all_done && id != std::this_thread::get_id()) t.join();
      else t.detach();
    }
  }

  void allow_restart() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
  }

 private:
  // Threads not running a task (idle, or started and not yet waiting), lock held.
  std::size_t free_workers() const { return live_ - busy_; }

  // Called with the lock held. A thread that ended on its own has detached itself.
  void add_worker() {
    ++live_;
    std::thread t;
    try {
      if (take_injected_failure()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      t = std::thread([this] { work(); });
    } catch (const std::system_error& e) {
      // Out of threads: spawn refuses the task unless a thread already there takes it.
      --live_;
      log::warn(kTarget, "no new {} thread: {}", name_, e.what());
      return;
    }
    pthread_setname_np(t.native_handle(), name_);
    const auto id = t.get_id();
    workers_.emplace(id, std::move(t));
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const bool woken = wake_.wait_for(lock, linger_, [this] { return !running_ || !queue_.empty(); });
      if (!running_) break;
      if (!woken) {
        if (live_ > floor_) {
          leave();
          return;
        }
        continue;
      }
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      run_guarded(task);
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      --busy_;
    }
    --live_;
    exited_.notify_all();
  }

  // An idle thread past the floor ends: nobody will join it, so it detaches itself.
  void leave() {
    auto it = workers_.find(std::this_thread::get_id());
    if (it != workers_.end()) {
      it->second.detach();
      workers_.erase(it);
    }
    --live_;
    exited_.notify_all();
  }

  const char* const name_;
  const unsigned floor_;
  const unsigned ceiling_;
  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<Task> queue_;
  std::map<std::thread::id, std::thread> workers_;
  bool running_ = false;
  bool stopped_ = false;
  unsigned live_ = 0;
  std::size_t busy_ = 0;
};

// Leaked on purpose: detached workers may still touch them while the process ends.
// Quick commands, hotkey tasks and timers: a fixed set of threads that nothing
// waiting outside the app may hold.
Pool& quick_pool() {
  static Pool* p = new Pool("pixtrove-pool", std::max(8u, std::thread::hardware_concurrency()),
                            std::max(8u, std::thread::hardware_concurrency()), std::chrono::minutes(60));
  return *p;
}

// Work that waits on a person, the network or a child process. What can wait at once
// is bounded where it is started (one dialog, one sync, a few transfers running, the
// rest of them records in their queue), so the ceiling is only a backstop against a
// runaway; past it, tasks are refused.
Pool& waiting_pool() {
  static Pool* p = new Pool("pixtrove-wait", 0, 256, std::chrono::seconds(20));
  return *p;
}

// Hotkey tasks and due timers: only a person's key presses and the app's own timers
// start work here, so a flood of calls or transfers can never leave a shortcut
// without a thread.
Pool& hotkey_pool() {
  static Pool* p = new Pool("pixtrove-keys", 0, 64, std::chrono::seconds(20));
  return *p;
}

class Timer final : public TimerHandle {
 public:
  Timer(std::chrono::milliseconds period, Task task) : period(period), task(std::move(task)) {}
  void cancel() override { cancelled = true; }

  const std::chrono::milliseconds period;  // zero: fires once
  const Task task;
  std::atomic<bool> cancelled{false};
};

// One thread that keeps the due times and hands due tasks to the hotkey and timer
// lane: a quick command never queues behind them, and a timer's work that waits on
// the network (update checks, session refreshes) hops to the waiting lane itself.
class TimerQueue {
 public:
  void add(Clock::time_point due, std::shared_ptr<Timer> timer) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { loop(); });
        pthread_setname_np(thread_.native_handle(), "pixtrove-timers");
      }
      due_.emplace(due, std::move(timer));
    }
    wake_.notify_one();
  }

  void shutdown() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      due_.clear();
      thread.swap(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
  }

  void allow_restart() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto next = due_.begin()->first;
      if (Clock::now() < next) {
        wake_.wait_until(lock, next);
        continue;
      }
      auto timer = due_.begin()->second;
      due_.erase(due_.begin());
      if (timer->cancelled) continue;
      lock.unlock();
      if (!hotkey_pool().spawn([this, timer] { fire(timer); })) rearm_refused(timer);
      lock.lock();
    }
  }

  // A refused firing is tried again shortly rather than lost.
  void rearm_refused(const std::shared_ptr<Timer>& timer) {
    std::lock_guard lock(mutex_);
    if (!stopped_) due_.emplace(Clock::now() + std::chrono::milliseconds(100), timer);
  }

  // A repeating timer is re-armed after its run, so runs never overlap.
  void fire(const std::shared_ptr<Timer>& timer) {
    if (timer->cancelled) return;
    run_guarded(timer->task);
    if (timer->period.count() > 0 && !timer->cancelled) add(Clock::now() + timer->period, timer);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::shared_ptr<Timer>> due_;
  std::thread thread_;
  bool stopped_ = false;
};

TimerQueue& timers() {
  static TimerQueue* t = new TimerQueue;
  return *t;
}

std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                                      Task task) {
  auto timer = std::make_shared<Timer>(period, std::move(task));
  timers().add(Clock::now() + delay, timer);
  return timer;
}

// A due task for the waiting lane, asked again a moment later while that lane is full.
void hand_to_waiting_lane(const Task& task) {
  if (!waiting_pool().spawn(task)) {
    schedule(std::chrono::seconds(1), std::chrono::milliseconds(0), [task] { hand_to_waiting_lane(task); });
  }
}

}  // namespace

void start() {
  quick_pool().allow_restart();
  waiting_pool().allow_restart();
  timers().allow_restart();
  hotkey_pool().allow_restart();
  quick_pool().start();
  waiting_pool().start();
  hotkey_pool().start();
}

void shutdown(std::chrono::milliseconds grace) {
  timers().shutdown();
  // Both lanes share the one grace period.
  const auto end = Clock::now() + grace;
  quick_pool().shutdown(grace);
  const auto remaining = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
  };
  waiting_pool().shutdown(remaining());
  hotkey_pool().shutdown(remaining());
}

bool spawn(Task task) { return quick_pool().spawn(std::move(task)); }

bool spawn_waiting(Task task) { return waiting_pool().spawn(std::move(task)); }

bool spawn_hotkey(Task task) { return hotkey_pool().spawn(std::move(task)); }

void fail_next_thread_starts_for_tests(unsigned count) { injected_thread_failures = count; }

std::shared_ptr<TimerHandle> run_after(std::chrono::milliseconds delay, Task task) {
  return schedule(delay, std::chrono::milliseconds(0), std::move(task));
}

std::shared_ptr<TimerHandle> run_after_waiting(std::chrono::milliseconds delay, Task task) {
  return run_after(delay, [task = std::move(task)] { hand_to_waiting_lane(task); });
}

std::shared_ptr<TimerHandle> run_every(std::chrono::milliseconds period, Task task) {
  return schedule(period, std::max(period, std::chrono::milliseconds(1)), std::move(task));
}

bool on_main_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void post_to_main(Task task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    log::warn(kTarget, "no event loop: task for the main thread dropped");
    return;
  }
  QMetaObject::invokeMethod(app, [task = std::move(task)] { run_guarded(task); }, Qt::QueuedConnection);
}

void run_on_main_and_wait(Task task) {
  if (on_main_thread()) {
    run_guarded(task);
    return;
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    log::warn(kTarget, "no event loop: task for the main thread dropped");
    return;
  }
  // The queued call alone owns the promise: if the event loop ends and drops the
  // call unrun, the promise breaks and the waiter returns instead of hanging.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  QMetaObject::invokeMethod(
      app,
      [task = std::move(task), done = std::move(done)] {
        run_guarded(task);
        done->set_value();
      },
      Qt::QueuedConnection);
  try {
    finished.get();
  } catch (const std::future_error&) {
    log::debug(kTarget, "main-thread task dropped by the ending event loop");
  }
}

}  // namespace pixtrove::runtime
