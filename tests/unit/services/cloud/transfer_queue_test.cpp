#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel_scope.h"
#include "core/runtime.h"
#include "services/cloud/transfer_queue.h"

namespace pixtrove {
namespace {

using namespace std::chrono_literals;

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Transfers that each hold until the test lets them go (or are cancelled); they
// record how many ran at once, their order, whether they saw a cancel and the
// refusals they got.
class Transfers {
 public:
  ~Transfers() {
    release_all();
    // The queue lets a slot go just after its job ends: polled, as nothing signals it.
    for (int i = 0; i < 1000 && (transfer_counts().running > 0 || transfer_counts().waiting > 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void start(const std::string& key) {
    start_transfer(
        key,
        [this, key] {
          std::unique_lock lock(mutex_);
          started_.push_back(key);
          // One cancelled while it waited holds no slot.
          const bool holds_slot = !cancel_requested();
          if (holds_slot) most_at_once_ = std::max(most_at_once_, ++running_);
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_ || cancel_requested(); });
          if (cancel_requested()) cancelled_.push_back(key);
          if (holds_slot) --running_;
          changed_.notify_all();
        },
        [this, key](const AppError& why) {
          std::lock_guard lock(mutex_);
          refused_.emplace_back(key, why.message());
          changed_.notify_all();
        });
  }

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return pred(); });
  }

  // Wakes the jobs so they look at their cancel flags.
  void poke() { changed_.notify_all(); }

  void release_all() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::vector<std::string> cancelled_;
  std::vector<std::pair<std::string, std::string>> refused_;
  int running_ = 0;
  int most_at_once_ = 0;
  bool released_ = false;
};

TEST(TransferQueue, runs_three_at_once_in_arrival_order_and_cancels_waiting_and_running_ones) {
  Transfers t;
  for (int i = 0; i < 8; ++i) t.start("t" + std::to_string(i));
  ASSERT_TRUE(t.wait([&] { return t.started_.size() == 3; }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(t.mutex_);
    // The first three start together, on threads of their own, in no set order.
    std::vector<std::string> first(t.started_);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"t0", "t1", "t2"}));
  }
  // A waiting one starts at once in its cancelled scope, taking no slot; a running
  // one sees its cancel and gives its slot to the next in line.
  EXPECT_EQ(cancel_transfers("t6"), 1u);
  t.poke();
  ASSERT_TRUE(t.wait([&] { return t.cancelled_.size() == 1; }));
  EXPECT_EQ(cancel_transfers("t1"), 1u);
  t.poke();
  ASSERT_TRUE(t.wait([&] { return t.cancelled_.size() == 2 && t.started_.size() == 5; }));
  {
    std::lock_guard lock(t.mutex_);
    EXPECT_EQ(t.cancelled_, (std::vector<std::string>{"t6", "t1"}));
    EXPECT_EQ(std::vector<std::string>(t.started_.begin() + 3, t.started_.end()),
              (std::vector<std::string>{"t6", "t3"}));
  }
  EXPECT_EQ(cancel_transfers("nobody"), 0u);
  t.release_all();
  ASSERT_TRUE(t.wait([&] { return t.started_.size() == 8 && t.running_ == 0; }));
  EXPECT_EQ(t.most_at_once_, 3);
  EXPECT_TRUE(t.refused_.empty());
}

// A full queue of waiting records costs no thread each, and one past its bound is
// refused at once with a clear reason instead of waiting.
TEST(TransferQueue, waiting_transfers_hold_no_thread_and_a_full_queue_refuses) {
  Transfers t;
  const std::size_t before = threads_of_this_process();
  const std::size_t total = kTransfersAtOnce + kTransfersWaiting + 1;
  for (std::size_t i = 0; i < total; ++i) t.start("q" + std::to_string(i));
  ASSERT_TRUE(t.wait([&] { return t.running_ == static_cast<int>(kTransfersAtOnce) && !t.refused_.empty(); }));
  EXPECT_LE(threads_of_this_process(), before + kTransfersAtOnce + 2);
  EXPECT_EQ(transfer_counts().waiting, kTransfersWaiting);
  {
    std::lock_guard lock(t.mutex_);
    ASSERT_EQ(t.refused_.size(), 1u);
    EXPECT_EQ(t.refused_[0].first, "q" + std::to_string(total - 1));
    EXPECT_NE(t.refused_[0].second.find("Too many transfers are waiting"), std::string::npos);
  }
  t.release_all();
  ASSERT_TRUE(t.wait([&] { return t.started_.size() == total - 1 && t.running_ == 0; }));
  EXPECT_EQ(t.most_at_once_, static_cast<int>(kTransfersAtOnce));
}

// With no thread to be had, a transfer is refused with its reason rather than left
// in a slot nothing runs; once threads come back, the next one runs.
TEST(TransferQueue, a_transfer_no_thread_can_run_is_refused_and_the_next_one_runs) {
  // Idle threads of the lanes go first, so a start needs a new thread.
  runtime::shutdown();
  runtime::start();
  Transfers t;
  runtime::fail_next_thread_starts_for_tests(1000000);
  t.start("orphan");
  runtime::fail_next_thread_starts_for_tests(0);
  ASSERT_TRUE(t.wait([&] { return t.refused_.size() == 1; }));
  EXPECT_EQ(t.refused_[0].first, "orphan");
  EXPECT_NE(t.refused_[0].second.find("no thread"), std::string::npos);
  EXPECT_EQ(transfer_counts().running, 0u);
  t.start("after");
  ASSERT_TRUE(t.wait([&] { return t.started_ == std::vector<std::string>{"after"}; }));
}

}  // namespace
}  // namespace pixtrove
