#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/stack_thread.h"

using namespace pixtrove;

TEST(StackThread, body_runs_on_a_thread_with_the_requested_stack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  const Status s = run_on_stack_thread(kConfigThreadStackBytes, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

TEST(StackThread, the_record_comes_back_whole) {
  const auto record = build_config_record_on_stack_thread<std::string>(
      []() -> Result<std::string> { return std::string(100000, 'x'); });
  EXPECT_EQ(record.size(), 100000u);
}

TEST(StackThread, an_impossible_stack_is_reported_not_run) {
  bool ran = false;
  const Status s = run_on_stack_thread(std::numeric_limits<std::size_t>::max() / 2, [&] { ran = true; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(ran);
}

TEST(StackThreadDeathTest, build_failures_end_the_process_with_status_101) {
  EXPECT_EXIT(build_config_record_on_stack_thread<int>([]() -> Result<int> { return AppError::other("bad table"); }),
              testing::ExitedWithCode(101), "building the configuration record failed during creation: bad table");
  EXPECT_EXIT(build_config_record_on_stack_thread<int>([]() -> Result<int> { throw std::runtime_error("thrown"); }),
              testing::ExitedWithCode(101), "failed during creation: thrown");
  EXPECT_EXIT(build_config_record_on_stack_thread<int>([]() -> Result<int> { return 1; },
                                                       std::numeric_limits<std::size_t>::max() / 2),
              testing::ExitedWithCode(101), "fatal error: unable to create thread with 8MiB stack: ");
}
