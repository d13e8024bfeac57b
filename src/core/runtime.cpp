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

// Worker threads sized for blocking I/O: commands wait on files, sockets and
// child processes, so the count does not follow the core count downwards.
class Pool {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    const unsigned count = std::max(8u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      ++live_;
      workers_.emplace_back([this] { work(); });
      pthread_setname_np(workers_.back().native_handle(), "pixtrove-pool");
    }
  }

  // Before the first start the pool starts itself; after shutdown tasks are dropped.
  void spawn(Task task) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        log::debug(kTarget, "task dropped: the runtime is shut down");
        return;
      }
    }
    start();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  void shutdown(std::chrono::milliseconds grace) {
    std::vector<std::thread> workers;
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
    for (auto& t : workers) {
      // A worker still blocked in I/O, or the caller itself, is left to process exit.
      if (all_done && t.get_id() != std::this_thread::get_id()) t.join();
      else t.detach();
    }
  }

  void allow_restart() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
  }

 private:
  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !running_ || !queue_.empty(); });
        if (!running_) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      run_guarded(task);
    }
    std::lock_guard lock(mutex_);
    --live_;
    exited_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
  bool running_ = false;
  bool stopped_ = false;
  unsigned live_ = 0;
};

// Leaked on purpose: detached workers may still touch it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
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

// One thread that keeps the due times and hands due tasks to the pool.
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
      pool().spawn([this, timer] { fire(timer); });
      lock.lock();
    }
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

}  // namespace

void start() {
  pool().allow_restart();
  timers().allow_restart();
  pool().start();
}

void shutdown(std::chrono::milliseconds grace) {
  timers().shutdown();
  pool().shutdown(grace);
}

void spawn(Task task) { pool().spawn(std::move(task)); }

std::shared_ptr<TimerHandle> run_after(std::chrono::milliseconds delay, Task task) {
  return schedule(delay, std::chrono::milliseconds(0), std::move(task));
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
