/*
 * Keeps the access token usable by renewing it from the refresh token on demand, on a timer before
 * expiry, on resume, periodically and after a 401. Network refreshes started here run under one
 * fair lock, with the session reloaded after the lock is taken, so a waiter works with the tokens
 * its predecessor obtained. A successful refresh goes to memory first, then to disk, and then
 * schedules the next one. A generation counter disarms timers that a newer schedule or a lost
 * session has overtaken. Errors are sorted by kind and text into those that end the session and
 * those worth another try.
 */
#include "services/account/session_refresh.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/test_timing.h"
#include "services/account/oauth_client.h"
#include "services/account/oauth_config.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::oauth_client";
constexpr int kRefreshAttempts = 4;
constexpr std::int64_t kDefaultExpiresIn = 3600;

// First come, first served: waiters get the lock in the order they asked.
class FairLock {
 public:
  // A ticket lock: the first caller gets ticket 0 and enters at once because serving_ is 0; the
  // next gets 1 and sleeps until unlock() raises serving_ to 1.
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    ++serving_;
    // Each waiter watches for its own ticket, so waking just one could pick a thread whose turn
    // has not come and leave the right one asleep.
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

FairLock& token_refresh_lock() {
  static FairLock lock;
  return lock;
}

// Each new schedule, session loss or test reset raises this number; a timer carrying an older
// number does nothing when it fires.
std::atomic<std::int64_t> g_refresh_generation{0};
std::atomic<std::int64_t> g_last_resume_refresh_at{0};
// The minimum value means that no tokens have been obtained yet in this process.
std::atomic<std::int64_t> g_last_tokens_at{std::numeric_limits<std::int64_t>::min()};
std::atomic<bool> g_periodic_started{false};

// Guards the clock, timings and focus hook below. It is not recursive, and session_now_ms() calls
// the clock while holding it, so an installed clock must not call back into functions that take
// this mutex.
std::mutex g_config_mutex;
std::function<std::int64_t()> g_clock;
std::optional<SessionTimings> g_timings;
std::function<void()> g_focus_hook;

// A refreshed session whose save failed: the refresh token it holds has replaced
// the stored one at the service, so the next refresh must use it.
MutexCell<std::optional<StoredSession>> g_unsaved_session;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

// Reads back the text that http_status_error() writes: "status 401" gives 401. Other kinds and
// other texts give nothing.
std::optional<long> http_status_of(const AppError& error) {
  constexpr std::string_view kPrefix = "status ";
  if (error.kind() != AppError::Kind::Http || !error.detail().starts_with(kPrefix)) return std::nullopt;
  return std::strtol(error.detail().c_str() + kPrefix.size(), nullptr, 10);
}

// The session to refresh from: one whose save failed wins over the file.
Result<std::optional<StoredSession>> load_for_refresh() {
  if (auto unsaved = g_unsaved_session.get()) return std::optional<StoredSession>(*unsaved);
  return load_session();
}

// The user information is carried over from the stored session, since the refreshed tokens have
// none.
StoredSession refreshed_session(const RefreshedTokens& tokens, const StoredSession& stored) {
  return StoredSession{tokens.access_token, tokens.refresh_token, tokens.expires_at, stored.user_info};
}

// Saves the refreshed tokens, keeping the user information the file holds by then.
Status persist_refreshed(const StoredSession& session) {
  const Status saved = update_stored_session([&](std::optional<StoredSession> current) {
    StoredSession next = session;
    // The file is consulted inside the update because the user information may have changed while
    // the refresh was waiting on the network.
    if (current && current->user_info) next.user_info = current->user_info;
    return std::optional<StoredSession>(next);
  });
  if (saved) g_unsaved_session.set(std::nullopt);
  else g_unsaved_session.set(session);
  return saved;
}

// Applies a refresh's result to memory and disk; a failed save is logged under the
// caller's text and the new token stays in use.
void take_refreshed(const StoredSession& session, const char* persist_warning) {
  // Memory comes first so that callers can use the new token even if the save fails. The time is
  // noted before callers schedule the next refresh, which measures its minimum gap from it.
  apply_session_to_state(session);
  note_tokens_obtained();
  if (auto saved = persist_refreshed(session); !saved) {
    log::warn(kTarget, fmt::runtime(persist_warning), saved.error().message());
  }
}

// The lock is not reentrant: a thread that already holds it and asks again waits forever. Code
// running under this guard must therefore not call ensure_valid_access_token() or
// refresh_after_unauthorized().
struct LockGuard {
  LockGuard() { token_refresh_lock().lock(); }
  ~LockGuard() { token_refresh_lock().unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
};

Result<RefreshedTokens> one_refresh_attempt(const std::string& base_url, const std::string& refresh_token,
                                            long timeout_ms) {
  auto answer = post_token_form(base_url, {{"grant_type", "refresh_token"},
                                           {"client_id", "desktop-pixtrove-app"},
                                           {"refresh_token", refresh_token}},
                                timeout_ms);
  if (!answer) return AppError::other(answer.error().detail());
  if (answer->status < 200 || answer->status > 299) {
    // The wording is a contract: is_session_invalid_error() and is_transient_auth_error() search
    // for "token refresh failed (" followed by the status, and the body is included so that
    // "invalid_grant" can be found too.
    return AppError::other(fmt::format("Token refresh failed ({}): {}", answer->status, answer->body));
  }
  auto tokens = read_token_answer(answer->body, refresh_token, session_now_ms);
  if (!tokens) {
    if (tokens.error().kind() == AppError::Kind::Http) return AppError::other(tokens.error().detail());
    return AppError::other("No access_token in refresh response");
  }
  return *tokens;
}

void proactive_refresh_task(std::int64_t generation) {
  if (g_refresh_generation.load() != generation) return;
  LockGuard guard;
  // Checked again because the wait for the lock can be long, and whoever held it may have
  // refreshed and scheduled a newer timer.
  if (g_refresh_generation.load() != generation) return;
  auto loaded = load_for_refresh();
  if (!loaded || !loaded->has_value() || (*loaded)->refresh_token.empty()) return;
  const StoredSession stored = **loaded;
  auto refreshed = refresh_tokens(oauth_base_url(), stored.refresh_token);
  if (refreshed) {
    take_refreshed(refreshed_session(*refreshed, stored), "Proactive token refresh persist failed: {}");
    schedule_session_refresh(0);
    return;
  }
  log::warn(kTarget, "Proactive token refresh failed: {}", refreshed.error().message());
  // A refusal by the service ends the session, while other failures are tried again after the
  // retry pause. The refresh lock is still held here, so the focus and presence hooks that
  // session_lost() runs must not wait for it.
  if (is_session_invalid_error(refreshed.error())) {
    session_lost("invalidated");
  } else {
    schedule_session_refresh(static_cast<std::uint64_t>(session_timings().retry.count()));
  }
}

}  // namespace

std::int64_t session_now_ms() {
  std::lock_guard lock(g_config_mutex);
  if (g_clock) return g_clock();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_session_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(g_config_mutex);
  g_clock = std::move(clock);
}

// Timings that were set explicitly win as a whole; otherwise the test environment variables are
// consulted anew on each call.
SessionTimings session_timings() {
  std::lock_guard lock(g_config_mutex);
  if (g_timings) return *g_timings;
  SessionTimings t;
  t.periodic = test_env_ms("PIXTROVE_TEST_SESSION_PERIODIC_MS", t.periodic);
  t.retry = test_env_ms("PIXTROVE_TEST_SESSION_RETRY_MS", t.retry);
  t.min_gap = test_env_ms("PIXTROVE_TEST_SESSION_MIN_GAP_MS", t.min_gap);
  return t;
}

void set_session_timings(const SessionTimings& timings) {
  std::lock_guard lock(g_config_mutex);
  g_timings = timings;
}

// A missing expiry counts as not valid. The comparison is strict: if the margin were 60000 ms and
// the expiry 1000000, a token would pass at 939999 and fail at 940000.
bool token_valid_at(std::optional<std::int64_t> expires_at, std::int64_t now) {
  return expires_at && now < *expires_at - kRefreshMarginMs;
}

// Saturates instead of overflowing. With now = 1000000 and 3600 seconds the result is 4600000; a
// huge lifetime gives the largest value and a hugely negative one the smallest. The addition can
// only overflow in the direction of ms, so its sign picks the limit.
std::int64_t expiry_after(std::int64_t now, std::int64_t expires_in_seconds) {
  std::int64_t ms = 0, at = 0;
  if (__builtin_mul_overflow(expires_in_seconds, std::int64_t{1000}, &ms)) {
    ms = expires_in_seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (__builtin_add_overflow(now, ms, &at)) {
    at = ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return at;
}

// Up to four attempts share one time budget, and each gets what is left of it as its timeout. An
// error that marks the session as invalid returns at once, since repeating the same refresh token
// would not help.
Result<RefreshedTokens> refresh_tokens(const std::string& base_url, const std::string& refresh_token) {
  const SessionTimings timings = session_timings();
  // The steady clock keeps the budget independent of wall-clock changes and of a clock installed
  // by set_session_clock().
  const auto deadline = std::chrono::steady_clock::now() + timings.refresh_budget;
  std::optional<AppError> last;
  for (int attempt = 1; attempt <= kRefreshAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(timings.attempt_pause);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the pause, because the pause itself may use up the budget. If it runs out
    // before the first attempt, there is no last error and the timeout text is returned.
    if (left.count() <= 0) break;
    auto result = one_refresh_attempt(base_url, refresh_token, static_cast<long>(left.count()));
    if (result) return result;
    if (is_session_invalid_error(result.error())) return result.error();
    log::debug(kTarget, "Token refresh attempt {} failed (transient): {}", attempt, auth_error_detail(result.error()));
    last = result.error();
  }
  return last ? *last : AppError::other("Token refresh timed out");
}

void apply_session_to_state(const StoredSession& session) {
  auto& state = app_state();
  state.session_access_token.set(session.access_token);
  state.session_expires_at.set(session.expires_at);
  // Absent user information leaves the value in memory as it is, so applying bare tokens does not
  // wipe the profile.
  if (session.user_info) state.session_user_info.set(session.user_info);
}

void note_tokens_obtained() { g_last_tokens_at = session_now_ms(); }

// Tries memory, then the stored session, then the network. A failed refresh is returned to the
// caller and leaves the tokens in memory and on disk untouched.
Result<std::string> ensure_valid_access_token() {
  auto& state = app_state();
  const std::int64_t now = session_now_ms();
  auto fast = [&]() -> std::optional<std::string> {
    auto token = state.session_access_token.get();
    auto expires = state.session_expires_at.get();
    if (token && token_valid_at(expires, now)) return token;
    return std::nullopt;
  };
  if (auto token = fast()) return *token;
  LockGuard guard;
  // Another thread may have renewed the token while this one waited for the lock, in which case
  // neither the file nor the network is needed.
  if (auto token = fast()) return *token;
  auto loaded = load_for_refresh();
  if (!loaded) return loaded.error();
  if (!loaded->has_value() || (*loaded)->access_token.empty()) return AppError::unauthenticated();
  const StoredSession stored = **loaded;
  // Covers memory that is empty or older than the file: a stored token that is still valid is
  // adopted without a request.
  if (token_valid_at(stored.expires_at, now)) {
    apply_session_to_state(stored);
    schedule_session_refresh(0);
    return stored.access_token;
  }
  if (stored.refresh_token.empty()) return AppError::unauthenticated();
  auto refreshed = refresh_tokens(oauth_base_url(), stored.refresh_token);
  if (!refreshed) return refreshed.error();
  take_refreshed(refreshed_session(*refreshed, stored), "Failed to persist refreshed session: {}");
  schedule_session_refresh(0);
  return refreshed->access_token;
}

// A delay of 0 means "work it out from the expiry", not "now"; other values are taken as given.
// The generation is raised before the expiry is looked at, so earlier timers are disarmed even
// when nothing new is scheduled.
void schedule_session_refresh(std::uint64_t delay_ms) {
  const std::int64_t generation = ++g_refresh_generation;
  // Capped before the cast so that a very large delay cannot turn negative and run at once.
  std::int64_t delay = static_cast<std::int64_t>(std::min<std::uint64_t>(delay_ms, INT64_MAX));
  if (delay_ms == 0) {
    const auto expires = app_state().session_expires_at.get();
    if (!expires) return;
    const std::int64_t now = session_now_ms();
    // With an assumed margin of 60000 ms, an expiry at 1000000 and now at 400000, the delay is
    // 540000. Once inside the margin it is 0.
    delay = *expires - kRefreshMarginMs > now ? *expires - kRefreshMarginMs - now : 0;
    // Tokens shorter-lived than the margin would otherwise be refreshed back to back.
    const std::int64_t last = g_last_tokens_at.load();
    const std::int64_t gap = session_timings().min_gap.count();
    // If the tokens came 2000 ms ago and the gap is 10000, the delay is at least 8000. Testing for
    // the minimum value first keeps now - last from overflowing when no tokens were obtained yet.
    if (last > std::numeric_limits<std::int64_t>::min() && now - last < gap) delay = std::max(delay, last + gap - now);
  }
  auto task = [generation] {
    if (g_refresh_generation.load() == generation) proactive_refresh_task(generation);
  };
  // The refresh waits on the network, so a timer only hands it to the waiting lane.
  if (delay <= 0) runtime::spawn_waiting(task);
  else runtime::run_after_waiting(std::chrono::milliseconds(delay), task);
}

// Unlike ensure_valid_access_token(), this ignores the expiry, because the service has refused a
// token that may still look valid by the clock. It reports the outcome but does not clear the
// session, even for Invalid.
UnauthorizedRefreshOutcome refresh_after_unauthorized() {
  LockGuard guard;
  auto loaded = load_for_refresh();
  if (!loaded || !loaded->has_value() || (*loaded)->refresh_token.empty()) return UnauthorizedRefreshOutcome::Invalid;
  const StoredSession stored = **loaded;
  auto refreshed = refresh_tokens(oauth_base_url(), stored.refresh_token);
  if (refreshed) {
    take_refreshed(refreshed_session(*refreshed, stored), "Failed to persist session after 401 refresh: {}");
    schedule_session_refresh(0);
    return UnauthorizedRefreshOutcome::Refreshed;
  }
  log::warn(kTarget, "Refresh after 401 failed: {}", refreshed.error().message());
  return is_session_invalid_error(refreshed.error()) ? UnauthorizedRefreshOutcome::Invalid
                                                     : UnauthorizedRefreshOutcome::Failed;
}

// Timers are disarmed first. The unsaved session has to go along with the file, since
// load_for_refresh() prefers it and would bring the session back. The event and the hooks come
// last, so they find the tokens in memory already cleared.
void session_lost(const std::string& reason) {
  ++g_refresh_generation;
  g_unsaved_session.set(std::nullopt);
  (void)clear_session_storage();
  auto& state = app_state();
  state.session_access_token.set(std::nullopt);
  state.session_expires_at.set(std::nullopt);
  state.session_user_info.set(std::nullopt);
  focus_main_window();
  (void)emit_app_event("oauth-session-lost", nlohmann::json{{"reason", reason}});
  notify_presence_update();
}

// Statuses 400, 401 and 403 mean the session is gone, whether they arrive as an Http error or
// inside the text from one_refresh_attempt(). A 503 does not match unless its body names
// invalid_grant.
bool is_session_invalid_error(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Unauthenticated:
    case AppError::Kind::NoSession: return true;
    case AppError::Kind::Http: {
      const auto status = http_status_of(error);
      return status && (*status == 400 || *status == 401 || *status == 403);
    }
    case AppError::Kind::Other:
      return contains_any(lower(error.detail()), {"invalid_grant", "token refresh failed (400)",
                                                  "token refresh failed (401)", "token refresh failed (403)"});
    default: return false;
  }
}

bool is_unauthorized_error(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Unauthenticated:
    case AppError::Kind::NoSession: return true;
    // An Http error without a readable status compares unequal to 401 and so gives false.
    case AppError::Kind::Http: return http_status_of(error) == 401L;
    case AppError::Kind::Other: return contains_any(lower(error.detail()), {"401", "unauthorized"});
    default: return false;
  }
}

bool is_transient_auth_error(const AppError& error) {
  // Ruled out first, so a 400 whose body happens to mention "network" is not taken for transient.
  // The last word in the list matches 5xx answers, as in "token refresh failed (503".
  if (is_session_invalid_error(error)) return false;
  return contains_any(lower(auth_error_detail(error)),
                      {"timeout", "timed out", "connection", "dns", "network", "resolve", "token refresh failed (5"});
}

std::string auth_error_detail(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::NoSession: return "no session";
    case AppError::Kind::Unauthenticated: return "not authenticated";
    case AppError::Kind::Other:
    case AppError::Kind::Http: return error.detail();
    default: return error.message();
  }
}

// http_status_of() parses this exact form, so the two must change together.
AppError http_status_error(long status) { return AppError::http(fmt::format("status {}", status)); }

void focus_main_window() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_config_mutex);
    // Copied and then called without the mutex, so the hook may itself use functions that lock it.
    hook = g_focus_hook;
  }
  if (hook) hook();
}

void set_focus_main_window_hook(std::function<void()> hook) {
  std::lock_guard lock(g_config_mutex);
  g_focus_hook = std::move(hook);
}

void throttled_resume_refresh() {
  const std::int64_t now = session_now_ms();
  std::int64_t last = g_last_resume_refresh_at.load();
  std::int64_t elapsed = 0;
  // The difference is saturated if it overflows. A clock that has gone back gives a negative
  // value, which is below a positive throttle and so skips the refresh.
  if (__builtin_sub_overflow(now, last, &elapsed)) elapsed = now < last ? INT64_MIN : INT64_MAX;
  if (elapsed < session_timings().resume_throttle.count()) return;
  // Callers that read the same last time compete here; one stores its time and goes on, the others
  // leave, so a burst of resumes starts one refresh.
  if (!g_last_resume_refresh_at.compare_exchange_strong(last, now)) return;
  runtime::spawn_waiting([] {
    if (auto done = resume_session_refresh(); !done) {
      log::debug(kTarget, "Session resume refresh skipped: {}", done.error().message());
    }
  });
}

// Having no session or no refresh token counts as success, as there is nothing to renew. The
// checks here run without the refresh lock; ensure_valid_access_token() takes it and checks again
// before a request is sent.
Status resume_session_refresh() {
  auto loaded = load_for_refresh();
  if (!loaded) return loaded.error();
  if (!loaded->has_value() || (*loaded)->refresh_token.empty()) return Status::success();
  const std::int64_t now = session_now_ms();
  auto& state = app_state();
  if (state.session_access_token.get() && token_valid_at(state.session_expires_at.get(), now)) {
    return Status::success();
  }
  if (token_valid_at((*loaded)->expires_at, now)) {
    apply_session_to_state(**loaded);
    schedule_session_refresh(0);
    return Status::success();
  }
  auto token = ensure_valid_access_token();
  if (!token) return token.error();
  return Status::success();
}

void spawn_periodic_session_refresh() {
  if (g_periodic_started.exchange(true)) return;
  // The interval is read once at this point, so timings set later do not change it.
  runtime::run_every(session_timings().periodic, [] {
    // On the waiting lane, one at a time: a slow service never piles up refreshes.
    static std::atomic<bool> running{false};
    if (running.exchange(true)) return;
    if (!runtime::spawn_waiting([] {
          auto loaded = load_session();
          if (loaded && loaded->has_value()) {
            if (auto done = resume_session_refresh(); !done) {
              log::debug(kTarget, "Periodic session refresh skipped: {}", done.error().message());
            }
          }
          running = false;
        })) {
      // When the lane does not take the task, nothing else would reset the flag, and later ticks
      // would all be skipped.
      running = false;
    }
  });
}

// Pending timers are disarmed through the generation. The installed clock, timings and hooks, the
// tokens in the application state and the periodic timer stay as they are.
void reset_session_refresh_for_tests() {
  ++g_refresh_generation;
  g_last_resume_refresh_at = 0;
  g_last_tokens_at = std::numeric_limits<std::int64_t>::min();
  g_unsaved_session.set(std::nullopt);
}

namespace {
std::mutex g_presence_mutex;
std::function<void()> g_presence_update;
}  // namespace

void set_presence_update_hook(std::function<void()> hook) {
  std::lock_guard lock(g_presence_mutex);
  g_presence_update = std::move(hook);
}

void notify_presence_update() {
  std::function<void()> update;
  {
    std::lock_guard lock(g_presence_mutex);
    // Copied under the mutex and called outside it, so the hook may replace itself without
    // blocking.
    update = g_presence_update;
  }
  if (update) update();
}

}  // namespace pixtrove
