#include "services/updates/update_scheduler.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "core/runtime.h"
#include "core/test_timing.h"
#include "services/updates/update_service.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

std::atomic<bool> g_periodic_check_running{false};

bool automatic_checks_on() {
  return app_state().current_settings.read([](const AppSettings& s) { return s.general.checkUpdatesOnStartup; });
}

// Tried again only while the feed answers with a failure: offline, or with no
// product to ask about, seconds change nothing and the periodic check follows.
// Update checks wait on the network, so their timers hand them to the waiting lane.
void startup_attempt(int attempt, UpdateSchedule schedule) {
  const UpdateCheckOutcome outcome = check_for_updates({.persist = true, .notify = true});
  if (outcome.result.value("ok", false) || !outcome.feed_answered) return;
  if (attempt >= schedule.startup_attempts) return;
  runtime::run_after_waiting(schedule.retry_pause, [attempt, schedule] { startup_attempt(attempt + 1, schedule); });
}

void periodic_tick(UpdateSchedule schedule) {
  if (automatic_checks_on() && !g_periodic_check_running.exchange(true)) {
    (void)run_update_check({.persist = true, .notify = true});
    g_periodic_check_running = false;
  }
  // Waited from the end of the check, so the checks drift by its length.
  runtime::run_after_waiting(schedule.interval, [schedule] { periodic_tick(schedule); });
}

}  // namespace

UpdateSchedule update_schedule() {
  UpdateSchedule s;
  s.startup_delay = test_env_ms("PIXTROVE_TEST_UPDATE_STARTUP_MS", s.startup_delay);
  s.retry_pause = test_env_ms("PIXTROVE_TEST_UPDATE_RETRY_MS", s.retry_pause);
  s.interval = test_env_ms("PIXTROVE_TEST_UPDATE_INTERVAL_MS", s.interval);
  return s;
}

void spawn_startup_update_probe() {
  const UpdateSchedule schedule = update_schedule();
  runtime::run_after_waiting(schedule.startup_delay, [schedule] {
    if (automatic_checks_on()) startup_attempt(1, schedule);
  });
}

void spawn_periodic_update_check() {
  const UpdateSchedule schedule = update_schedule();
  runtime::run_after_waiting(schedule.interval, [schedule] { periodic_tick(schedule); });
}

}  // namespace pixtrove
