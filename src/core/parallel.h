#pragma once
// Splitting one piece of image work over the cores: fn(0) .. fn(count - 1), each
// on a thread of its own where one can be started; the rest, and fn(0), run on the
// calling thread. Returns once all have run.
#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/current_thread.h"

namespace pixtrove {

// The cores this process may use, not the machine's: more threads than those only
// take turns, and crowd out everything else the moment they run.
inline unsigned core_count() { return platform::current_thread_core_count(); }

template <typename Fn>
void run_parallel(std::size_t count, Fn&& fn) {
  std::vector<std::thread> threads;
  std::size_t next = 1;
  for (; next < count; ++next) {
    try {
      threads.emplace_back([&fn, next] { fn(next); });
    } catch (const std::system_error&) {
      break;
    }
  }
  for (std::size_t i = next; i < count; ++i) fn(i);
  if (count > 0) fn(0);
  for (auto& t : threads) t.join();
}

}  // namespace pixtrove
