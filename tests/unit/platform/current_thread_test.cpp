#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "core/parallel.h"
#include "platform/current_thread.h"

// Work split over the cores must not start more threads than the process may run
// at once: under a container's or taskset's share, the machine's count crowded out
// the user interface.
TEST(CurrentThread, core_count_is_the_threads_share_of_the_machine) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  }
  EXPECT_EQ(pixtrove::platform::current_thread_core_count(), cpus.size());
  for (std::size_t share : {std::size_t{1}, std::min<std::size_t>(2, cpus.size())}) {
    unsigned seen = 0, split = 0;
    // A thread of its own, so the test's own affinity stays as it was.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < share; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) != 0) return;
      seen = pixtrove::platform::current_thread_core_count();
      split = pixtrove::core_count();
    }).join();
    EXPECT_EQ(seen, share);
    EXPECT_EQ(split, share);
  }
}
