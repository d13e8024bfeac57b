/*
 * Follows a sign-in from the random PKCE texts and the authorize address through the callback and
 * the token exchange to the stored session and the log. The parsing rules are checked with tables
 * and need no service. The SignIn tests run the whole flow against a scripted service and share
 * the cells of app_state() and the last redirect address, so a scripted answer or a pending PKCE
 * session has to be in place before the call that uses it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "core/logging.h"
#include "unit/services/account/oauth_test_support.h"
#include "services/account/oauth_config.h"

namespace pixtrove {
namespace {

using testing::SessionTest;

TEST(Pkce, texts_have_their_lengths_and_alphabet_and_the_challenge_is_base64url_sha256) {
  // The text is random, so a single draw could miss a character outside the alphabet; fifty draws
  // of 64 make that unlikely.
  for (int i = 0; i < 50; ++i) {
    const std::string verifier = random_pkce_text(64);
    ASSERT_EQ(verifier.size(), 64u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    const std::string challenge = pkce_challenge(verifier);
    // SHA-256 gives 32 bytes, which base64 writes as 44 characters with one "=" at the end;
    // without that padding 43 remain.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_of("+/="), std::string::npos);
  }
  EXPECT_NE(random_pkce_text(32), random_pkce_text(32));
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, authorize_address_is_form_encoded_in_order) {
  // Form encoding turns a space into "+" and leaves *-._ alone, but escapes "~". The é goes out as
  // its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(form_urlencode("a b:/*-._~é&="), "a+b%3A%2F*-._%7E%C3%A9%26%3D");
  // The whole address is compared, so moving a parameter fails the test as surely as changing its
  // value.
  EXPECT_EQ(authorize_url("http://127.0.0.1:9", "CH", "ST"),
            "http://127.0.0.1:9/api/oauth/authorize?client_id=desktop-pixtrove-app&response_type=code"
            "&redirect_uri=pixtrove%3A%2F%2Fauth%2Fcallback&code_challenge=CH&code_challenge_method=S256"
            "&state=ST&scope=openid+profile+email");
}

TEST(Callback, addresses_are_normalised_and_read) {
  // Values are decoded after the split: a%26b%3Dc%0Ad+e stays one code although it holds "&" and
  // "=", and the first of two codes wins. An empty code is still a code. An error parameter
  // outranks a code, and a missing code is reported before a missing state.
  struct Case {
    std::string url;
    std::string expected;  // "code|state" or the failure text's beginning
  } cases[] = {
      {"pixtrove://auth/callback?code=c1&state=s1", "c1|s1"},
      {"  \"pixtrove://auth/callback?code=c1&state=s1\"  ", "c1|s1"},
      {"\t\"\"pixtrove://auth/callback?code=c1&state=s1\"\n", "c1|s1"},
      {"PIXTROVE://auth/callback?code=c1&state=s1", "c1|s1"},
      {"pixtrove:/auth/callback?code=c1&state=s1", "c1|s1"},
      {"pixtrove://AUTH/Callback?code=c1&state=s1", "c1|s1"},
      {"pixtrove://auth/callback?code=&state=s1", "|s1"},
      {"pixtrove://auth/callback?code=a%26b%3Dc%0Ad+e&state=s1&code=second", "a&b=c\nd e|s1"},
      {"pixtrove://auth/callback?error=access_denied&state=s1", "OAuth error: access_denied - "},
      {"pixtrove://auth/callback?error=x&error_description=no+way&code=c", "OAuth error: x - no way"},
      {"pixtrove://auth/callback?state=s1", "No code in callback URL"},
      {"pixtrove://auth/callback?code=c1", "No state in callback URL"},
      {"pixtrove://auth/callback", "No code in callback URL"},
      {"pixtrove://auth", "No code in callback URL"},
      {"not a url at all", "Invalid callback URL: "},
      {"pixtrove://auth/callback?code=" + std::string(1 << 20, '\x01') + "&state=s", "Invalid callback URL: "},
  };
  for (const auto& c : cases) {
    auto read = read_callback_params(normalise_callback_url(c.url));
    const std::string got = read ? read->code + "|" + read->state : read.error().message();
    // The failure rows give only the beginning of the text, hence the prefix comparison. Both
    // texts are cut to 80 characters so that the row with a megabyte of control bytes can't flood
    // the report.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.url.substr(0, 80) << " gave " << got.substr(0, 80);
  }
  // Normalising repairs the single slash but keeps a bare "?"; an address of another scheme only
  // loses its surrounding blanks.
  EXPECT_EQ(normalise_callback_url("pixtrove:/auth/callback?"), "pixtrove://auth/callback?");
  EXPECT_EQ(normalise_callback_url(" https://x/auth/callback "), "https://x/auth/callback");
}

class SignIn : public SessionTest {};

TEST_F(SignIn, completes_stores_a_private_encrypted_file_and_fills_the_cells) {
  ASSERT_TRUE(sign_in());
  auto& state = app_state();
  ASSERT_TRUE(state.session_access_token.get());
  const auto token = *state.session_access_token.get();
  const auto user = nlohmann::json::parse(state.session_user_info.get().value());
  EXPECT_EQ(user["name"], "Test User");
  EXPECT_EQ(user["plan"], "PRO");
  EXPECT_EQ(user["preferred_username"], "tester");

  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "oauth-session.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = testing::read_all(data_dir() / "oauth-session.json");
  // Neither the token nor the name may be readable in the raw file. The load below then returns
  // the same token, which shows that it was stored and not merely left out.
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_EQ(file.find("Test User"), std::string::npos);
  auto stored = load_session();
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->access_token, token);

  const auto exchange = service.requests("token").at(0);
  const auto form = nlohmann::json::parse(exchange.params_json);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], "pixtrove://auth/callback");
}

TEST_F(SignIn, a_callback_is_consumed_once_and_a_stale_state_is_refused) {
  ASSERT_TRUE(sign_in());
  const std::string replay = last_location;
  // The sign-in has used up its pending PKCE session, so the same address now finds nothing to
  // match, although its code and state are well formed.
  auto again = handle_oauth_callback(replay);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "No PKCE session found - authentication flow expired");

  // The pending session carries a state the replayed address doesn't have. The refusal also clears
  // the pending session, so a later callback can't complete it.
  app_state().oauth_pkce_session.set(PkceSession{random_pkce_text(64), "other-state"});
  auto stale = handle_oauth_callback(replay);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Invalid state parameter - possible CSRF attack");
  EXPECT_FALSE(app_state().oauth_pkce_session.get());

  // A callback that fails before the pending check leaves the pending sign-in.
  app_state().oauth_pkce_session.set(PkceSession{"v", "s"});
  EXPECT_FALSE(handle_oauth_callback("pixtrove://auth/callback?error=access_denied&state=s"));
  EXPECT_TRUE(app_state().oauth_pkce_session.get());
}

TEST_F(SignIn, two_callbacks_at_once_run_one_exchange) {
  const std::string verifier = random_pkce_text(64);
  app_state().oauth_pkce_session.set(PkceSession{verifier, "st"});
  // Fetches a redirect address without handling it, so that both threads start with the same
  // unused code while the sign-in is still pending.
  httplib_get_redirect(authorize_url(service.base_url(), pkce_challenge(verifier), "st"));
  Status results[2] = {Status::success(), Status::success()};
  // Each thread writes its own array element, and both are joined before the results are read, so
  // no lock is needed.
  std::thread a([&] { results[0] = handle_oauth_callback(last_location); });
  std::thread b([&] { results[1] = handle_oauth_callback(last_location); });
  a.join();
  b.join();
  // Different outcomes mean exactly one success. The single token request shows that the losing
  // call stopped before the exchange and not after a second one.
  EXPECT_NE(results[0].ok(), results[1].ok());
  EXPECT_EQ(service.requests("token").size(), 1u);
}

TEST_F(SignIn, userinfo_and_profile_failures_still_sign_in_without_a_previous_profile) {
  // A profile left from another account must not survive as the new user's when both profile
  // requests fail. The cell and the stored session therefore have to end up without user info.
  app_state().session_user_info.set(R"({"name":"Previous Account"})");
  service.script("userinfo", standin::ScriptedAnswer::reply(500, "boom"));
  service.script("profile", standin::ScriptedAnswer::reply(200, "not json"));
  ASSERT_TRUE(sign_in());
  EXPECT_FALSE(app_state().session_user_info.get());
  auto stored = load_session();
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_FALSE((*stored)->user_info);
}

// Both arguments are raw JSON, quotes included, so a row can pass escapes that turn into control
// characters only when the answer is parsed.
standin::ScriptedAnswer token_answer(const std::string& access_json, const std::string& refresh_json) {
  return standin::ScriptedAnswer::reply(
      200, R"({"access_token":)" + access_json + R"(,"refresh_token":)" + refresh_json + R"(,"expires_in":3600})");
}

TEST_F(SignIn, bad_token_answers_fail_with_their_texts_and_keep_the_old_session) {
  // A redirect counts as a failed exchange. Valid JSON of the wrong shape lacks a token, while
  // text that can't be decoded is an HTTP error. A bad refresh token gives the access token's
  // message too. The last row is all visible letters and still fails, so length counts as well as
  // alphabet.
  struct Case {
    standin::ScriptedAnswer answer;
    const char* text;
  } cases[] = {
      {standin::ScriptedAnswer::reply(400, R"({"error":"invalid_grant"})"), "Token exchange failed (400): {\"error\":\"invalid_grant\"}"},
      {standin::ScriptedAnswer::reply(302, ""), "Token exchange failed (302): "},
      {standin::ScriptedAnswer::reply(200, "<html>"), "HTTP error: error decoding response body"},
      {standin::ScriptedAnswer::reply(200, "[1,2]"), "No access_token in token response"},
      {standin::ScriptedAnswer::reply(200, R"({"access_token":7})"), "No access_token in token response"},
      {standin::ScriptedAnswer::reply(200, std::string(10000, '[') + std::string(10000, ']')), "HTTP error: error decoding"},
      {standin::ScriptedAnswer::reply(200, "\"" + std::string(9 << 20, 'a') + "\""), "HTTP error: response body too large"},
      // A token is visible ASCII, or it could carry headers into every later request.
      {token_answer(R"("abc\r\nX-Evil: injected")", R"("rt")"), "No access_token in token response"},
      {token_answer(R"("abc\n")", R"("rt")"), "No access_token in token response"},
      {token_answer(R"("a b")", R"("rt")"), "No access_token in token response"},
      {token_answer(R"("abc\u007f")", R"("rt")"), "No access_token in token response"},
      {token_answer(R"("gr\u00fc\u00df")", R"("rt")"), "No access_token in token response"},
      {token_answer(R"("at")", R"("rt\u0000x")"), "No access_token in token response"},
      {token_answer(R"("at")", R"("rt\u001b[2J")"), "No access_token in token response"},
      {token_answer("\"" + std::string(1 << 20, 'a') + "\\r\\n\"", R"("rt")"), "No access_token in token response"},
      {token_answer("\"" + std::string(1 << 20, 'a') + "\"", R"("rt")"), "No access_token in token response"},
  };
  for (const auto& c : cases) {
    // The answer must be scripted before sign_in, which makes the token request itself.
    service.script("token", c.answer);
    auto done = sign_in();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with(c.text)) << done.error().message().substr(0, 100);
    // No session exists before the loop, so a filled cell here, or a session file after the last
    // row, could only come from a rejected answer.
    EXPECT_FALSE(app_state().session_access_token.get());
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "oauth-session.json"));
}

TEST(TokenAnswer, expires_in_and_refresh_token_are_read_by_their_rules) {
  // A fixed clock in milliseconds makes the sums exact: 60 seconds give 1,000,000 + 60 * 1000 =
  // 1,060,000.
  const auto now = [] { return std::int64_t{1'000'000}; };
  // A missing, fractional or quoted expires_in counts as 3600 seconds, hence 4,600,000, and so
  // does a number too large for int64. The largest int64 is accepted, but its sum stops at
  // INT64_MAX instead of wrapping. A negative value gives a time already past. Without a usable
  // refresh_token the one passed in is kept.
  struct Case {
    const char* body;
    std::int64_t expires_at;
    const char* refresh;
  } cases[] = {
      {R"({"access_token":"a","expires_in":60,"refresh_token":"r2"})", 1'060'000, "r2"},
      {R"({"access_token":"a","expires_in":60.5})", 4'600'000, "old"},
      {R"({"access_token":"a","expires_in":"60","refresh_token":null})", 4'600'000, "old"},
      {R"({"access_token":"a","expires_in":-10})", 990'000, "old"},
      {R"({"access_token":"a","expires_in":9223372036854775807})", INT64_MAX, "old"},
      {R"({"access_token":"a","expires_in":18446744073709551615})", 4'600'000, "old"},
      {R"({"access_token":""})", 4'600'000, "old"},
  };
  for (const auto& c : cases) {
    auto tokens = read_token_answer(c.body, "old", now);
    ASSERT_TRUE(tokens) << c.body;
    EXPECT_EQ(tokens->expires_at, c.expires_at) << c.body;
    EXPECT_EQ(tokens->refresh_token, c.refresh) << c.body;
  }
}

TEST(Profile, merge_follows_the_user_fields) {
  // The blank avatarUrl yields to the trimmed avatar, which fills both avatar and picture. An
  // existing preferred_username is kept even when null, and a plan that isn't text is dropped.
  // User info that is an array gives way to an object, and an error answer leaves the user info as
  // it was.
  struct Case {
    std::optional<std::string> user_info;
    const char* profile;
    const char* expected;
  } cases[] = {
      {R"({"sub":"1"})", R"({"user":{"avatarUrl":"  ","avatar":" a.png ","displayName":"N","username":"u"}})",
       R"({"avatar":"a.png","name":"N","picture":"a.png","preferred_username":"u","sub":"1","username":"u"})"},
      {R"({"preferred_username":null})", R"({"user":{"username":"u","plan":7}})",
       R"({"preferred_username":null,"username":"u"})"},
      {std::nullopt, R"({"usage":{"n":1},"profile":{}})", R"({})"},
      {R"([1])", R"({"user":{},"usage":null,"profile":{"x":1}})", R"({"desktopProfileExtras":{"x":1},"desktopUsage":null})"},
      {R"({"a":1})", R"({"error":"unauthorized"})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    // Both sides are parsed first, so key order and spacing don't matter.
    EXPECT_EQ(nlohmann::json::parse(merge_desktop_profile(c.user_info, c.profile)), nlohmann::json::parse(c.expected))
        << c.profile;
  }
}

TEST_F(SignIn, no_secret_reaches_the_log_at_trace_level) {
  ::testing::internal::CaptureStderr();
  // Trace level lets the most through, so the search below covers the detailed messages too.
  // Capturing starts before the sign-in to include its first lines.
  log::init("trace", "never");
  ASSERT_TRUE(sign_in());
  const std::string token = *app_state().session_access_token.get();
  (void)ensure_valid_access_token();
  // An expiry of 0 lies in the past, so the next call has to refresh, and that path's messages are
  // captured as well.
  app_state().session_expires_at.set(0);
  ASSERT_TRUE(ensure_valid_access_token());
  const std::string refreshed = *app_state().session_access_token.get();
  const std::string out = ::testing::internal::GetCapturedStderr();
  log::init("info", "never");
  // Skips the five characters of "code=" and takes the 37 after them as the code to search for.
  const auto location_code = last_location.substr(last_location.find("code=") + 5, 37);
  for (const auto& secret : {token, refreshed, location_code}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  // These words catch what the three exact values would miss, such as a request header or a form
  // field written out with its secret.
  for (const char* word : {"Bearer", "at_", "rt_", "code_verifier"}) EXPECT_EQ(out.find(word), std::string::npos) << word;
  // An empty capture would pass every check above; this expected message proves that the log did
  // reach it.
  EXPECT_NE(out.find("OAuth session saved (encrypted)"), std::string::npos);
}

}  // namespace
}  // namespace pixtrove
