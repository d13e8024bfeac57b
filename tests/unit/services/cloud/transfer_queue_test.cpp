#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel_scope.h"
#include "services/cloud/transfer_queue.h"

namespace pixtrove {
namespace {

using namespace std::chrono_literals;

// Eight transfers that each hold until the test lets them go (or are cancelled);
// they record how many ran at once, their order and whether they saw a cancel.
class Transfers {
 public:
  ~Transfers() {
    release_all();
    for (auto& t : threads_) t.join();
  }

  void start(const std::string& key) {
    threads_.emplace_back([this, key] {
      run_transfer(key, [this, key] {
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
      });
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
  int running_ = 0;
  int most_at_once_ = 0;
  bool released_ = false;

 private:
  std::vector<std::thread> threads_;
};

TEST(TransferQueue, runs_three_at_once_in_arrival_order_and_cancels_waiting_and_running_ones) {
  Transfers t;
  for (int i = 0; i < 8; ++i) {
    t.start("t" + std::to_string(i));
    // Arrival order is the order of the calls; give each a moment to queue.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(t.wait([&] { return t.started_.size() == 3; }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(t.mutex_);
    EXPECT_EQ(t.started_, (std::vector<std::string>{"t0", "t1", "t2"}));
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
    EXPECT_EQ(t.started_, (std::vector<std::string>{"t0", "t1", "t2", "t6", "t3"}));
  }
  EXPECT_EQ(cancel_transfers("nobody"), 0u);
  t.release_all();
  ASSERT_TRUE(t.wait([&] { return t.started_.size() == 8 && t.running_ == 0; }));
  EXPECT_EQ(t.most_at_once_, 3);
}

}  // namespace
}  // namespace pixtrove
