#pragma once
// The two background checks: a start-up probe a few seconds after start (up to four
// attempts while the feed answers with a failure; one when nothing answers) and a
// periodic check every 300 s, both governed by general.checkUpdatesOnStartup.
#include <chrono>

namespace pixtrove {

struct UpdateSchedule {
  std::chrono::milliseconds startup_delay{4000};
  std::chrono::milliseconds retry_pause{2500};
  std::chrono::milliseconds interval{300'000};
  int startup_attempts = 4;
};
// The schedule, shortened for tests by PIXTROVE_TEST_UPDATE_STARTUP_MS,
// PIXTROVE_TEST_UPDATE_RETRY_MS and PIXTROVE_TEST_UPDATE_INTERVAL_MS.
UpdateSchedule update_schedule();

void spawn_startup_update_probe();
void spawn_periodic_update_check();

}  // namespace pixtrove
