#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "core/runtime.h"

using namespace std::chrono_literals;
namespace rt = pixtrove::runtime;

namespace {

// Spins the Qt event loop until cond holds or the limit passes.
template <typename Cond>
bool pump_until(Cond cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each task waits for all eight to have started, so this only finishes when
// eight threads serve the pool at the same time.
bool eight_tasks_run_at_once() {
  std::latch all_started(8);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    rt::spawn([&] {
      all_started.arrive_and_wait();
      ++done;
    });
  }
  return pump_until([&] { return done == 8; });
}

class Runtime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "unit_core";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  void SetUp() override { rt::start(); }
};

}  // namespace

TEST_F(Runtime, at_least_eight_tasks_run_at_once_whatever_the_core_count) {
  EXPECT_TRUE(eight_tasks_run_at_once());
}

TEST_F(Runtime, a_throwing_task_does_not_take_a_worker_down) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 16; ++i) rt::spawn([] { throw std::runtime_error("task broke"); });
  EXPECT_TRUE(eight_tasks_run_at_once());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("task broke"), std::string::npos);
}

// Twenty tasks that wait on the outside (a latch the test opens) all run at once on
// the waiting lane, and meanwhile both a quick task and a timer still run: no wait
// holds a quick thread, and the waiting lane grows instead of queueing.
TEST_F(Runtime, waiting_tasks_grow_their_own_lane_and_never_hold_the_quick_one) {
  constexpr int kWaiting = 20;
  std::latch all_waiting(kWaiting);
  std::latch release(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < kWaiting; ++i) {
    rt::spawn_waiting([&] {
      all_waiting.count_down();
      release.wait();
      ++finished;
    });
  }
  const bool grew = pump_until([&] { return all_waiting.try_wait(); });
  std::atomic<bool> quick_ran{false};
  std::atomic<bool> timer_ran{false};
  rt::spawn([&] { quick_ran = true; });
  rt::run_after(1ms, [&] { timer_ran = true; });
  const bool others_ran = pump_until([&] { return quick_ran && timer_ran; });
  release.count_down();
  ASSERT_TRUE(pump_until([&] { return finished == kWaiting; }));
  EXPECT_TRUE(grew);
  EXPECT_TRUE(others_ran);
  EXPECT_TRUE(eight_tasks_run_at_once());
}

// The waiting lane at its ceiling refuses one more task at once (the caller gets
// false to report) instead of queueing it; a hotkey task and a timer meanwhile run
// on their own lane, which nothing waiting outside the app can fill.
TEST_F(Runtime, a_full_waiting_lane_refuses_while_hotkey_tasks_and_timers_still_run) {
  std::latch release(1);
  std::atomic<int> finished{0};
  int accepted = 0;
  while (rt::spawn_waiting([&] {
    release.wait();
    ++finished;
  })) {
    ASSERT_LT(++accepted, 10000);
  }
  EXPECT_GT(accepted, 100);
  std::atomic<bool> refused_ran{false};
  EXPECT_FALSE(rt::spawn_waiting([&] { refused_ran = true; }));
  std::atomic<bool> hotkey_ran{false};
  std::atomic<bool> timer_ran{false};
  EXPECT_TRUE(rt::spawn_hotkey([&] { hotkey_ran = true; }));
  rt::run_after(1ms, [&] { timer_ran = true; });
  // A timer whose work waits outside the app is not lost to the full lane: it runs
  // once the lane has room.
  std::atomic<bool> waiting_timer_ran{false};
  rt::run_after_waiting(1ms, [&] { waiting_timer_ran = true; });
  const bool others_ran = pump_until([&] { return hotkey_ran && timer_ran; });
  std::this_thread::sleep_for(50ms);
  const bool waiting_timer_early = waiting_timer_ran;
  release.count_down();
  ASSERT_TRUE(pump_until([&] { return finished == accepted; }));
  EXPECT_TRUE(others_ran);
  EXPECT_FALSE(refused_ran);
  EXPECT_FALSE(waiting_timer_early);
  EXPECT_TRUE(pump_until([&] { return waiting_timer_ran.load(); }));
}

// An empty growing lane whose first thread cannot be made fails the task at once
// rather than keeping it queued for a worker that never comes; once threads can be
// made again, the next task runs.
TEST_F(Runtime, a_lane_that_cannot_make_its_first_thread_refuses_instead_of_hanging) {
  rt::shutdown();  // lets the lanes' idle threads go, so the next task needs a new one
  rt::start();
  std::atomic<int> ran{0};
  rt::fail_next_thread_starts_for_tests(1000000);
  const bool waiting = rt::spawn_waiting([&] { ++ran; });
  const bool hotkey = rt::spawn_hotkey([&] { ++ran; });
  rt::fail_next_thread_starts_for_tests(0);
  EXPECT_FALSE(waiting);
  EXPECT_FALSE(hotkey);
  EXPECT_TRUE(rt::spawn_waiting([&] { ran += 10; }));
  EXPECT_TRUE(pump_until([&] { return ran == 10; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 10);
}

TEST_F(Runtime, timers_fire_once_repeat_and_stop_when_cancelled) {
  std::atomic<int> once{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> every{0};
  auto a = rt::run_after(5ms, [&] { ++once; });
  auto b = rt::run_after(30ms, [&] { ++cancelled; });
  b->cancel();
  auto c = rt::run_every(5ms, [&] { ++every; });
  ASSERT_TRUE(pump_until([&] { return once == 1 && every >= 3; }));
  c->cancel();
  const int after_cancel = every;
  std::this_thread::sleep_for(60ms);
  EXPECT_LE(every.load(), after_cancel + 1);  // a run already handed to the pool may finish
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
}

TEST_F(Runtime, a_dropped_handle_does_not_cancel_and_repeats_never_overlap) {
  std::atomic<int> fired{0};
  rt::run_after(1ms, [&] { ++fired; });
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::atomic<int> runs{0};
  auto slow = rt::run_every(1ms, [&] {
    if (++running > 1) ++overlap;
    std::this_thread::sleep_for(5ms);
    --running;
    ++runs;
  });
  ASSERT_TRUE(pump_until([&] { return fired == 1 && runs >= 5; }));
  slow->cancel();
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(Runtime, main_thread_hops_run_on_the_event_loop_thread) {
  QThread* main = QThread::currentThread();
  std::atomic<bool> posted_on_main{false};
  std::atomic<bool> waited_on_main{false};
  std::atomic<bool> waiter_returned{false};
  std::atomic<bool> ran_before_return{false};
  rt::spawn([&] {
    EXPECT_FALSE(rt::on_main_thread());
    rt::post_to_main([&] { posted_on_main = QThread::currentThread() == main; });
    rt::run_on_main_and_wait([&] {
      waited_on_main = QThread::currentThread() == main && rt::on_main_thread();
      std::this_thread::sleep_for(5ms);
    });
    ran_before_return = waited_on_main.load();
    waiter_returned = true;
  });
  ASSERT_TRUE(pump_until([&] { return waiter_returned.load() && posted_on_main.load(); }));
  EXPECT_TRUE(waited_on_main);
  EXPECT_TRUE(ran_before_return);
}

TEST_F(Runtime, waiting_for_the_main_thread_from_the_main_thread_runs_inline) {
  EXPECT_TRUE(rt::on_main_thread());
  bool ran = false;
  rt::run_on_main_and_wait([&] {
    ran = true;
    // Nested: still inline, no deadlock.
    rt::run_on_main_and_wait([&] { ran = ran && rt::on_main_thread(); });
  });
  EXPECT_TRUE(ran);
}

TEST_F(Runtime, shutdown_drops_queued_tasks_and_timers_until_started_again) {
  std::atomic<int> timer_runs{0};
  rt::run_after(20ms, [&] { ++timer_runs; });
  rt::shutdown(200ms);
  std::atomic<int> late{0};
  rt::spawn([&] { ++late; });
  rt::run_after(1ms, [&] { ++late; });
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(timer_runs.load(), 0);
  rt::start();
  rt::spawn([&] { ++late; });
  EXPECT_TRUE(pump_until([&] { return late == 1; }));
}

TEST_F(Runtime, a_waiter_returns_when_the_event_loop_ends_without_running_its_task) {
  // Let a waiter queue its call, then destroy the application unrun.
  std::atomic<bool> returned{false};
  std::atomic<bool> ran{false};
  std::latch started(1);
  std::thread waiter([&] {
    started.count_down();
    rt::run_on_main_and_wait([&] { ran = true; });
    returned = true;
  });
  // The waiter must have queued its call before the application goes; a thread
  // that has started is a few instructions from that, so this wait is ample even
  // on a loaded machine.
  started.wait();
  std::this_thread::sleep_for(200ms);
  delete QCoreApplication::instance();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(ran);
  SetUpTestSuite();
}
