/*
 * Checks the shared application state: what a new one holds, that its settings can be read and
 * updated from several threads without a torn record, and how the one registered for the process
 * behaves. The first two tests use a local AppState, whereas the last leaves its state registered
 * for the rest of the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "state/app_state.h"

using namespace pixtrove;

TEST(AppState, a_fresh_state_has_no_session_recording_badge_or_shortcuts) {
  const AppState s;
  EXPECT_EQ(s.current_settings.get(), app_settings_default());
  EXPECT_FALSE(s.settings_path.get());
  EXPECT_FALSE(s.capture_history_path.get());
  EXPECT_EQ(s.history_entries.get().schemaVersion, 6u);
  EXPECT_TRUE(s.history_entries.get().entries.empty());
  EXPECT_FALSE(s.session_access_token.get());
  EXPECT_FALSE(s.session_expires_at.get());
  EXPECT_FALSE(s.session_user_info.get());
  EXPECT_FALSE(s.pending_oauth_callback.get());
  EXPECT_FALSE(s.oauth_pkce_session.get());
  const VideoSessionState video = s.video_session.get();
  EXPECT_FALSE(video.active || video.dashcamMode || video.useMainWindowRecordingHud || video.deadlineMs);
  EXPECT_EQ(video.cachedBytes, 0u);
  EXPECT_FALSE(s.recording_control.get());
  EXPECT_FALSE(s.update_state.get());
  EXPECT_FALSE(s.update_available_flag.get());
  EXPECT_TRUE(s.shortcut_failures.get().empty());
  EXPECT_TRUE(s.shortcut_accelerators.get().empty());
  EXPECT_TRUE(s.shortcut_actions_by_id.get().empty());
  EXPECT_FALSE(s.capture_preview_path.get());
  EXPECT_FALSE(s.region_overlay_init.get());
  EXPECT_FALSE(s.monitor_picker_session.get());
  EXPECT_FALSE(s.file_exists_prompt_pending.get());
  EXPECT_FALSE(s.dashcam_session.get());
}

// Long strings make a copy take time, which gives a torn read a chance to show. In each whole
// record both fields hold one letter throughout.
TEST(AppState, readers_of_the_settings_see_the_old_or_the_new_record_never_a_mix) {
  AppState s;
  AppSettings a = app_settings_default();
  AppSettings b = a;
  a.general.proxyHost = std::string(4096, 'a');
  a.general.proxyUsername = std::string(4096, 'a');
  b.general.proxyHost = std::string(4096, 'b');
  b.general.proxyUsername = std::string(4096, 'b');
  s.current_settings.set(a);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // One get() for both fields: two calls could fall on either side of an update and differ
        // without any tearing.
        const AppSettings seen = s.current_settings.get();
        // Compares the start of one field with the end of the other, so a copy cut off between
        // them counts as mixed.
        if (seen.general.proxyHost[0] != seen.general.proxyUsername[4095]) ++mixed;
      }
    });
  }
  // Even rounds write b and odd ones a; as the state starts with a, each update changes both
  // fields.
  for (int i = 0; i < 2000; ++i) {
    s.current_settings.update([&](AppSettings& v) {
      v.general.proxyHost = (i % 2 ? a : b).general.proxyHost;
      v.general.proxyUsername = (i % 2 ? a : b).general.proxyUsername;
    });
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

// GoogleTest runs suites whose name ends in DeathTest first, so no state is registered yet here.
// The expected text is a regular expression, hence the escaped parentheses.
TEST(AppStateDeathTest, asking_before_registration_ends_the_process_with_the_type_name) {
  EXPECT_DEATH(app_state(),
               "state\\(\\) called before manage\\(\\) for pixtrove_client_lib::state::app_state::AppState");
}

TEST(AppState, registration_keeps_the_first_state) {
  auto first = std::make_unique<AppState>();
  AppState* kept = first.get();
  register_app_state(std::move(first));
  register_app_state(std::make_unique<AppState>());
  EXPECT_TRUE(app_state_registered());
  EXPECT_EQ(&app_state(), kept);
}
