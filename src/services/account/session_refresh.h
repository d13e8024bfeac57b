#pragma once
// Keeps the signed-in session usable: validity, the refresh-token grant under one
// fair lock, the generation-numbered refresh schedule, the resume and periodic
// passes, the refresh after an unauthorised answer, and session loss.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "services/account/session_store.h"

namespace pixtrove {

// A token counts as spent this long before it runs out.
inline constexpr std::int64_t kRefreshMarginMs = 300'000;

struct RefreshedTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
};

enum class UnauthorizedRefreshOutcome { Refreshed, Failed, Invalid };

// The session clock (ms since the Unix epoch); tests put their own in place.
std::int64_t session_now_ms();
void set_session_clock(std::function<std::int64_t()> clock);

// Long timers of the session code; tests shorten them (also through
// PIXTROVE_TEST_SESSION_PERIODIC_MS, PIXTROVE_TEST_SESSION_RETRY_MS and
// PIXTROVE_TEST_SESSION_MIN_GAP_MS).
struct SessionTimings {
  std::chrono::milliseconds periodic{600'000};
  std::chrono::milliseconds retry{90'000};
  std::chrono::milliseconds min_gap{30'000};  // between a token and the next scheduled refresh
  std::chrono::milliseconds resume_throttle{30'000};
  std::chrono::milliseconds refresh_budget{30'000};  // all attempts of one refresh
  std::chrono::milliseconds attempt_pause{450};
};
SessionTimings session_timings();
void set_session_timings(const SessionTimings& timings);

bool token_valid_at(std::optional<std::int64_t> expires_at, std::int64_t now);
// now + seconds × 1000, saturating.
std::int64_t expiry_after(std::int64_t now, std::int64_t expires_in_seconds);

// The refresh-token grant: up to four attempts within one budget.
Result<RefreshedTokens> refresh_tokens(const std::string& base_url, const std::string& refresh_token);

Result<std::string> ensure_valid_access_token();
void apply_session_to_state(const StoredSession& session);
// Marks the moment a token was obtained (the schedule keeps its distance from it).
void note_tokens_obtained();
// delay_ms 0: derived from the expiry in memory.
void schedule_session_refresh(std::uint64_t delay_ms);
UnauthorizedRefreshOutcome refresh_after_unauthorized();
// Forgets the session (file, cells, schedule) and tells the pages; returns at once.
void session_lost(const std::string& reason);

bool is_session_invalid_error(const AppError& error);
bool is_transient_auth_error(const AppError& error);
bool is_unauthorized_error(const AppError& error);
std::string auth_error_detail(const AppError& error);
// The HTTP case for an answer outside 200-299, as the desktop API reports it.
AppError http_status_error(long status);

// Brings window `main` forward; the shell installs how.
void focus_main_window();
void set_focus_main_window_hook(std::function<void()> hook);

void throttled_resume_refresh();
Status resume_session_refresh();
void spawn_periodic_session_refresh();

// Forgets the schedule, the throttle and the unsaved token (tests).
void reset_session_refresh_for_tests();

// Sign-in and refresh tell the Discord presence that the account changed; the
// presence installs the update at set-up, and until then nothing is told.
void set_presence_update_hook(std::function<void()> hook);
void notify_presence_update();

}  // namespace pixtrove
