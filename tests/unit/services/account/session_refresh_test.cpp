#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "core/events.h"
#include "core/user_key.h"
#include "unit/scope_guards.h"
#include "unit/services/account/oauth_test_support.h"

namespace pixtrove {
namespace {

using testing::SessionTest;

// Inherits a SetUp that cuts the pause between attempts to 10 ms and the refresh budget to 5000
// ms, so the retrying cases finish quickly.
class Refresh : public SessionTest {
 protected:
  // Signed in with a token that is already due.
  void sign_in_due() {
    // The lifetime equals the margin, so the expiry is no more than kRefreshMarginMs away, and
    // token_valid_at counts an expiry exactly at the margin as due.
    service.set_expires_in(kRefreshMarginMs / 1000);
    ASSERT_TRUE(sign_in());
    // The next token gets an hour again, and the requests made by the sign-in are dropped so that
    // counts start at zero.
    service.set_expires_in(3600);
    service.clear_requests();
  }
  // load_session has two layers, a result around an optional; a failed load and an empty store
  // both come out as an empty string here.
  std::string stored_refresh_token() {
    auto stored = load_session();
    return stored && stored->has_value() ? (*stored)->refresh_token : "";
  }
};

// The three classes overlap. A 400 or 403 ends the session without counting as unauthorized, a 401
// is both, and a 402 is none of them. The 500 case shows that the invalid_grant text outweighs the
// status, in capitals too.
TEST(RefreshErrors, classification_follows_the_texts_and_statuses) {
  struct Case {
    AppError error;
    bool invalid, unauthorized, transient;
  } cases[] = {
      {AppError::unauthenticated(), true, true, false},
      {AppError::no_session(), true, true, false},
      {AppError::other("Token refresh failed (400): {}"), true, false, false},
      {AppError::other("Token refresh failed (401): x"), true, true, false},
      {AppError::other("Token refresh failed (500): INVALID_GRANT"), true, false, false},
      {AppError::other("Token refresh failed (503): busy"), false, false, true},
      {AppError::other("Token refresh failed (402): pay"), false, false, false},
      {AppError::other("Failed to connect to 127.0.0.1 port 1: Connection refused"), false, false, true},
      {AppError::other("Operation timed out after 30000 milliseconds"), false, false, true},
      {http_status_error(401), true, true, false},
      {http_status_error(403), true, false, false},
      {http_status_error(402), false, false, false},
      {AppError::http("Could not resolve host"), false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_session_invalid_error(c.error), c.invalid) << c.error.message();
    EXPECT_EQ(is_unauthorized_error(c.error), c.unauthorized) << c.error.message();
    EXPECT_EQ(is_transient_auth_error(c.error), c.transient) << c.error.message();
  }
  EXPECT_EQ(auth_error_detail(AppError::no_session()), "no session");
  EXPECT_EQ(auth_error_detail(AppError::http("boom")), "boom");
}

TEST(RefreshRules, validity_margin_and_saturating_expiry) {
  // With the clock at 1,000,000, an expiry exactly one margin later is already due, while one
  // millisecond more is still valid. A missing expiry is never valid.
  EXPECT_FALSE(token_valid_at(1'000'000 + kRefreshMarginMs, 1'000'000));
  EXPECT_TRUE(token_valid_at(1'000'001 + kRefreshMarginMs, 1'000'000));
  EXPECT_FALSE(token_valid_at(std::nullopt, 0));
  // The second argument is in seconds and the result in milliseconds: 1000 + (-1 * 1000) gives 0.
  // Extreme values stop at the limits of the type instead of wrapping.
  EXPECT_EQ(expiry_after(5, INT64_MAX), INT64_MAX);
  EXPECT_EQ(expiry_after(-5, INT64_MIN), INT64_MIN);
  EXPECT_EQ(expiry_after(1000, -1), 0);
}

// An answer that ends the session stops after one request; the others use up four attempts, even
// 402 and 404. The 500 with invalid_grant in its body counts as final, unlike the plain 503.
TEST_F(Refresh, status_matrix_decides_the_attempts_and_the_outcome) {
  struct Case {
    int status;
    const char* body;
    std::size_t requests;
    bool invalid;
  } cases[] = {
      {400, "{}", 1, true},       {401, "{}", 1, true},       {403, "{}", 1, true},
      {402, "nope", 4, false},    {404, "nope", 4, false},    {429, "slow down", 4, false},
      {503, "busy", 4, false},    {500, R"({"error":"invalid_grant"})", 1, true},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    service.script("token", standin::ScriptedAnswer::reply(c.status, c.body, 4));
    auto result = refresh_tokens(service.base_url(), "rt_unknown");
    // A case that stops after one request leaves scripted replies over, and they must not answer
    // the next case.
    service.clear_scripts();
    ASSERT_FALSE(result);
    EXPECT_EQ(service.requests("token").size(), c.requests) << c.status;
    EXPECT_EQ(is_session_invalid_error(result.error()), c.invalid) << c.status;
    EXPECT_TRUE(result.error().message().starts_with(fmt::format("Token refresh failed ({}): ", c.status)));
  }
  EXPECT_TRUE(is_transient_auth_error(AppError::other("Token refresh failed (503): busy")));
}

// The raw strings hold JSON escapes, so the control characters appear only once the body is
// parsed. One bad token of the pair is enough to refuse the whole answer: the second body has a
// good access token.
TEST_F(Refresh, a_token_with_a_line_break_is_no_refreshed_token) {
  for (const char* body : {R"({"access_token":"at\r\nX-Evil: injected","refresh_token":"rt2"})",
                           R"({"access_token":"at","refresh_token":"rt\u001b"})"}) {
    service.script("token", standin::ScriptedAnswer::reply(200, body, 4));
    auto result = refresh_tokens(service.base_url(), "rt");
    service.clear_scripts();
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().message(), "No access_token in refresh response") << body;
  }
}

TEST_F(Refresh, a_hanging_token_endpoint_is_bounded_and_transient) {
  SessionTimings t = session_timings();
  // Must be set before the call. The 10 second limit below leaves ample room above this 1.5 second
  // budget, so a slow machine does not fail the test.
  t.refresh_budget = std::chrono::milliseconds(1500);
  set_session_timings(t);
  service.script("token", standin::ScriptedAnswer::hanging());
  const auto start = std::chrono::steady_clock::now();
  auto result = refresh_tokens(service.base_url(), "rt");
  ASSERT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(is_transient_auth_error(result.error())) << result.error().message();
}

TEST_F(Refresh, ten_concurrent_callers_share_one_token_request) {
  sign_in_due();
  const std::string before = stored_refresh_token();
  std::vector<std::string> tokens(10);
  std::vector<std::thread> callers;
  for (auto& out : tokens) {
    // Each thread writes its own element of a vector sized beforehand, so the references stay
    // valid and no lock is needed. A failed call becomes "failed", which is ruled out below.
    callers.emplace_back([&out] { out = ensure_valid_access_token().value_or("failed"); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(service.requests("token").size(), 1u);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
  EXPECT_NE(tokens[0], "failed");
  EXPECT_NE(stored_refresh_token(), before);  // the rotated refresh token is stored
}

TEST_F(Refresh, valid_token_takes_the_fast_path_and_a_missing_expiry_goes_to_the_store) {
  ASSERT_TRUE(sign_in());
  service.clear_requests();
  const auto token = *app_state().session_access_token.get();
  EXPECT_EQ(ensure_valid_access_token().value_or(""), token);
  // The token stays in memory but its expiry is unknown, so the fast path cannot be taken. The
  // stored session supplies the expiry again, still without a token request.
  app_state().session_expires_at.set(std::nullopt);
  EXPECT_EQ(ensure_valid_access_token().value_or(""), token);  // stored session still valid
  EXPECT_TRUE(app_state().session_expires_at.get());
  EXPECT_TRUE(service.requests("token").empty());
}

TEST_F(Refresh, a_refused_scheduled_refresh_loses_the_session) {
  std::atomic<int> lost{0};
  std::string reason;
  testing::ScopedListener session_lost("oauth-session-lost", [&](const std::string& payload) {
    // The reason is written before the atomic counter goes up, so the polling thread that sees the
    // count can read the string.
    reason = nlohmann::json::parse(payload)["reason"];
    ++lost;
  });
  sign_in_due();
  service.script("token", standin::ScriptedAnswer::reply(400, R"({"error":"invalid_grant"})"));
  schedule_session_refresh(1);
  // Waits at most 200 * 20 ms = 4 seconds, and ends as soon as the event arrives.
  for (int i = 0; i < 200 && lost == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  session_lost.stop();
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(reason, "invalidated");
  EXPECT_FALSE(app_state().session_access_token.get());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "oauth-session.json"));
  EXPECT_EQ(service.requests("token").size(), 1u);
}

TEST_F(Refresh, a_newer_schedule_or_a_sign_out_idles_older_ones) {
  sign_in_due();
  schedule_session_refresh(300);
  schedule_session_refresh(400);
  session_lost("logout");
  // Outlasts both delays, so a schedule that was still live would have sent its request by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(service.requests("token").empty());
}

TEST_F(Refresh, after_unauthorized_outcomes) {
  EXPECT_EQ(refresh_after_unauthorized(), UnauthorizedRefreshOutcome::Invalid);  // nothing stored
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(refresh_after_unauthorized(), UnauthorizedRefreshOutcome::Refreshed);
  // Four busy answers use up the attempts of one refresh. The outcome is Failed and the session
  // survives, which is why the next call can still be refused with a 401.
  service.script("token", standin::ScriptedAnswer::reply(503, "busy", 4));
  EXPECT_EQ(refresh_after_unauthorized(), UnauthorizedRefreshOutcome::Failed);
  service.script("token", standin::ScriptedAnswer::reply(401, "no"));
  EXPECT_EQ(refresh_after_unauthorized(), UnauthorizedRefreshOutcome::Invalid);
}

TEST_F(Refresh, a_failed_save_keeps_the_rotated_token_for_the_next_refresh) {
  sign_in_due();
  // The user key is damaged while the refresh is on the wire, so its save fails.
  const auto key_file = user_key_path(data_dir());
  const std::string key = testing::read_all(key_file);
  service.set_expires_in(kRefreshMarginMs / 1000);
  // The answer takes 400 ms and the damage comes at 150 ms, so the key is already unusable when
  // the new tokens are to be saved.
  service.script("token", standin::ScriptedAnswer::delayed(400));
  std::thread damage([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::ofstream(key_file, std::ios::trunc) << "damaged";
  });
  auto first = ensure_valid_access_token();
  damage.join();
  // The key is whole again before the second refresh, and setting the expiry to the present makes
  // that refresh due.
  std::ofstream(key_file, std::ios::trunc) << key;
  ASSERT_TRUE(first) << first.error().message();
  app_state().session_expires_at.set(session_now_ms());
  auto second = ensure_valid_access_token();
  ASSERT_TRUE(second) << second.error().message();  // the stored refresh token was already used up
  EXPECT_EQ(service.requests("token").size(), 2u);
}

}  // namespace
}  // namespace pixtrove
