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

// An update check waits on the network: the timer only hands it to the waiting lane,
// and a lane too full to take it now is asked again a little later.
void after_on_waiting_lane(std::chrono::milliseconds delay, runtime::Task task) {
  runtime::run_after(delay, [task = std::move(task)] {
    if (!runtime::spawn_waiting(task)) after_on_waiting_lane(std::chrono::seconds(5), task);
  });
}

bool automatic_checks_on() {
  return app_state().current_settings.read([](const AppSettings& s) { return s.general.checkUpdatesOnStartup; });
}

// Tried again only while the feed answers with a failure: offline, or with no
// product to ask about, seconds change nothing and the periodic check follows.
void startup_attempt(int attempt, UpdateSchedule schedule) {
  const UpdateCheckOutcome outcome = check_for_updates({.persist = true, .notify = true});
  if (outcome.result.value("ok", false) || !outcome.feed_answered) return;
  if (attempt >= schedule.startup_attempts) return;
  after_on_waiting_lane(schedule.retry_pause, [attempt, schedule] { startup_attempt(attempt + 1, schedule); });
}

void periodic_tick(UpdateSchedule schedule) {
  if (automatic_checks_on() && !g_periodic_check_running.exchange(true)) {
    (void)run_update_check({.persist = true, .notify = true});
    g_periodic_check_running = false;
  }
  // Waited from the end of the check, so the checks drift by its length.
  after_on_waiting_lane(schedule.interval, [schedule] { periodic_tick(schedule); });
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
  after_on_waiting_lane(schedule.startup_delay, [schedule] {
    if (automatic_checks_on()) startup_attempt(1, schedule);
  });
}

void spawn_periodic_update_check() {
  const UpdateSchedule schedule = update_schedule();
  after_on_waiting_lane(schedule.interval, [schedule] { periodic_tick(schedule); });
}

}  // namespace pixtrove
