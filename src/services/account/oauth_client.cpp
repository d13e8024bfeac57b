/*
 * Signs the user in through the browser with an OAuth authorization code and PKCE, and checks
 * before a capture that the session still holds. oauth_login stores a fresh verifier and state in
 * the application state and opens the authorize address; handle_oauth_callback later takes that
 * pending sign-in out, compares the state and trades the code for tokens. It then gathers the
 * user's details, saves the session, publishes it to the application state and announces it.
 * Requests to the service share one bounded sender, and their JSON answers one depth-limited
 * decoder.
 */
#include "services/account/oauth_client.h"

#include <QByteArray>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <map>

#include "core/bounded_json.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/system_browser.h"
#include "services/common/capture_debug_log.h"
#include "services/account/oauth_config.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using json = nlohmann::json;

constexpr const char* kTarget = "pixtrove_client_lib::oauth_client";
// 62 characters. random_pkce_text picks them with a 6-bit index, so a set of more than 64 would
// have characters that are never drawn.
constexpr std::string_view kPkceAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Far beyond any real token; a longer one is no usable token.
constexpr std::size_t kMaxTokenBytes = 16 * 1024;
// No real callback comes near this; longer input is refused before any parsing.
constexpr std::size_t kMaxCallbackBytes = 64 * 1024;

// The value of one hex digit in either case, or -1 for another character; form_decode uses the -1
// to tell a real escape from a stray percent sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value after the query has been split: "a%20b+c" gives "a b c". An escape
// that is cut short or not hex stays as written, so "%4" and "%zz" come out unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Name to value, the first occurrence of each name counting.
std::map<std::string, std::string> parse_form(std::string_view query) {
  // emplace leaves an existing name alone, which is what makes the first occurrence count.
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Cut at the first "=" so that later ones belong to the value: "a=1=2" gives a → "1=2". A
      // name without "=" gets an empty value.
      out.emplace(form_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Every request of this code goes through here. Redirects are not followed, so a bearer token or a
// token form goes to the address asked for and nowhere else; a 3xx answer comes back to the caller
// as it is. A timeout set by the caller is kept, and 0 takes the default.
Result<HttpResponse> send_bounded(HttpRequest request) {
  request.follow_redirects = false;
  request.max_body_bytes = kServiceAnswerMaxBytes;
  if (request.total_timeout_ms == 0) request.total_timeout_ms = kApiCallTimeoutMs;
  return shared_http_client().send(request);
}

HttpRequest bearer_get(const std::string& url, const std::string& token) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  return request;
}

// The user information of the identity endpoint, as JSON text.
Result<std::string> fetch_userinfo(const std::string& base_url, const std::string& token) {
  HttpRequest request = bearer_get(base_url + "/api/oauth/userinfo", token);
  request.headers.emplace_back("Accept", "application/json");
  auto answer = send_bounded(request);
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    return AppError::other(fmt::format("Userinfo fetch failed ({}): {}", answer->status, answer->body));
  }
  auto parsed = decode_service_json(answer->body);
  if (!parsed) return parsed.error();
  // Parsed and written out again, so the caller holds valid JSON text, though not necessarily an
  // object; merge_desktop_profile copes with either.
  return parsed->dump();
}

struct CodeAndVerifier {
  std::string code;
  std::string verifier;
};

// The callback's code with the verifier of the sign-in it belongs to. The pending
// sign-in is taken out in one step, so two callbacks never run two exchanges.
Result<CodeAndVerifier> checked_callback(const std::string& url) {
  // Read before the pending sign-in is touched: a malformed callback, or one that reports an
  // error, leaves it waiting.
  auto params = read_callback_params(normalise_callback_url(url));
  if (!params) return params.error();
  auto pending = take(app_state().oauth_pkce_session);
  if (!pending) return AppError::other("No PKCE session found - authentication flow expired");
  // The state ties the callback to the sign-in this application began. By now the pending entry is
  // gone, so after a mismatch the user has to start again.
  if (pending->state != params->state) return AppError::other("Invalid state parameter - possible CSRF attack");
  return CodeAndVerifier{params->code, pending->codeVerifier};
}

// Copies source[from] to target[key] when it is text with something besides white space, trimmed.
// Otherwise the target keeps what it had, so a blank profile field does not wipe a known value.
void set_text_if_present(json& target, const char* key, const json& source, const char* from) {
  auto it = source.find(from);
  if (it == source.end() || !it->is_string()) return;
  // The trimmed text is copied into a string within this statement, since the temporary it may
  // point into ends with it.
  const std::string value(trim_unicode_white_space(it->get<std::string>()));
  if (!value.empty()) target[key] = value;
}

}  // namespace

// Limits the nesting depth; the size was already bounded by send_bounded for answers fetched here.
// A failure is of kind Http, which handle_oauth_callback relies on to tell an unreadable answer
// from one without a token.
Result<json> decode_service_json(std::string_view body) {
  auto parsed = parse_json_bounded(body, kServiceAnswerMaxDepth);
  if (!parsed) return AppError::http("error decoding response body: " + parsed.error().detail());
  return std::move(parsed).value();
}

std::string random_pkce_text(std::size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    std::uint32_t word = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) != 1) continue;
    // The top six bits give 0 to 63. 62 and 63 are dropped and drawn again instead of wrapped
    // round, which would make the first two letters likelier: 0x04000000 gives index 1, "B", while
    // 0xF8000000 gives 62 and adds nothing.
    const std::uint32_t index = word >> 26;
    if (index < kPkceAlphabet.size()) out.push_back(kPkceAlphabet[index]);
  }
  return out;
}

// Hashes the verifier's characters as they are sent, not a decoded form, because the service
// repeats the same computation on the code_verifier text. The 32-byte digest becomes 43 characters
// of URL-safe base64 without padding.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  const QByteArray encoded = QByteArray(reinterpret_cast<const char*>(digest), sizeof digest)
                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return encoded.toStdString();
}

// The counterpart of form_decode: a space becomes "+", and bytes outside the plain set become
// upper-case escapes, so "é" in UTF-8 gives "%C3%A9".
std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that for bytes from 0x80 up the shift by 4 stays within 0 to 15 and indexes kHex
  // correctly.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Serves both the authorize query and the token request's body. Pairs keep their order; values are
// escaped but keys are not, so keys must be plain names.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += key + "=" + form_urlencode(value);
  }
  return out;
}

// The challenge method S256 belongs to the SHA-256 of pkce_challenge; the two must change
// together. The client id and redirect address must also equal those handle_oauth_callback sends,
// since the service compares them at the exchange.
std::string authorize_url(const std::string& base_url, const std::string& challenge, const std::string& state) {
  return base_url + "/api/oauth/authorize?" +
         form_body({{"client_id", "desktop-pixtrove-app"},
                    {"response_type", "code"},
                    {"redirect_uri", oauth_redirect_uri()},
                    {"code_challenge", challenge},
                    {"code_challenge_method", "S256"},
                    {"state", state},
                    {"scope", "openid profile email"}});
}

OAuthLoginStart oauth_login() {
  const std::string verifier = random_pkce_text(64);
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_pkce_text(32);
  // Stored before the browser opens, so that even a very quick callback finds its sign-in. A newer
  // sign-in replaces the pending one, and a callback of the older then fails on its state.
  app_state().oauth_pkce_session.set(PkceSession{verifier, state});
  OAuthLoginStart start{authorize_url(oauth_base_url(), challenge, state)};
  // The address is already percent-encoded by form_body, so it is taken as encoded text.
  const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(start.address), QUrl::StrictMode);
  // An opener that fails after its start (a desktop entry it cannot run, no browser)
  // is told to the overlay while this sign-in still waits for its callback.
  const Status opened = platform::open_with_system_watched(url, [state, address = start.address](const std::string& reason) {
    log::error(kTarget, "OAuth login error: {}: {}", kBrowserNotOpenedText, reason);
    // This runs on another thread, perhaps after oauth_login has returned, hence the captured
    // copies. The pending entry is missing once a callback took it and carries another state once
    // a newer sign-in began; in both cases the failure no longer concerns the user and is just
    // logged.
    const auto pending = app_state().oauth_pkce_session.get();
    if (!pending || pending->state != state) return;
    (void)emit_app_event("oauth-login-failed",
                         json{{"error", kBrowserNotOpenedText}, {"code", kBrowserNotOpenedCode}, {"url", address}});
  });
  // True means the opener was started, not that a page was shown; a later failure arrives as the
  // event above. When it is false the sign-in stays pending, so opening the returned address by
  // other means can still complete it.
  start.browser_started = opened.ok();
  if (!opened) log::error(kTarget, "OAuth login error: {}: {}", kBrowserNotOpenedText, opened.error().message());
  return start;
}

std::string normalise_callback_url(std::string_view url) {
  std::string_view text = trim_unicode_white_space(url);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  const std::string trimmed(text);
  if (trimmed.size() < 9 || !trimmed.starts_with("pixtrove:") || trimmed.size() > kMaxCallbackBytes) return trimmed;
  const QUrl parsed = QUrl::fromEncoded(QByteArray::fromStdString(trimmed), QUrl::StrictMode);
  if (!parsed.isValid()) return trimmed;
  const QString host = parsed.host().toLower();
  // Lower case serves the comparison alone; the query is copied with its case kept, because code
  // and state depend on it.
  const QString path = parsed.path().toLower();
  if (!((host == "auth" && path == "/callback") || (host.isEmpty() && path == "/auth/callback"))) return trimmed;
  std::string out = "pixtrove://auth/callback";
  if (parsed.hasQuery()) out += "?" + parsed.query(QUrl::FullyEncoded).toStdString();
  return out;
}

Result<CallbackParams> read_callback_params(std::string_view url) {
  if (url.size() > kMaxCallbackBytes) return AppError::other("Invalid callback URL: address too long");
  const QUrl parsed = QUrl::fromEncoded(QByteArray(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!parsed.isValid()) return AppError::other("Invalid callback URL: " + parsed.errorString().toStdString());
  if (parsed.scheme().isEmpty()) return AppError::other("Invalid callback URL: relative URL without a base");
  // Taken fully encoded so that the split at "&" and "=" happens before decoding: "code=a%26b"
  // stays one value and gives "a&b".
  const auto params = parse_form(parsed.query(QUrl::FullyEncoded).toStdString());
  // Looked for first, so a callback that reports an error is a failure even if it also carries a
  // code.
  if (auto error = params.find("error"); error != params.end()) {
    auto description = params.find("error_description");
    return AppError::other(fmt::format("OAuth error: {} - {}", error->second,
                                       description == params.end() ? std::string() : description->second));
  }
  auto code = params.find("code");
  if (code == params.end()) return AppError::other("No code in callback URL");
  auto state = params.find("state");
  if (state == params.end()) return AppError::other("No state in callback URL");
  return CallbackParams{code->second, state->second};
}

// Returns whatever answer came, without looking at its status; handle_oauth_callback tests that
// before it reads the tokens. A `timeout_ms` of 0 takes send_bounded's default.
Result<HttpResponse> post_token_form(const std::string& base_url,
                                     const std::vector<std::pair<std::string, std::string>>& pairs, long timeout_ms) {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/api/oauth/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_body(pairs);
  request.total_timeout_ms = timeout_ms;
  return send_bounded(request);
}

Result<RefreshedTokens> read_token_answer(std::string_view body, const std::string& refresh_fallback,
                                          const std::function<std::int64_t()>& now) {
  auto parsed = decode_service_json(body);
  if (!parsed) return parsed.error();
  auto access = parsed->is_object() ? parsed->find("access_token") : parsed->end();
  if (!parsed->is_object() || access == parsed->end() || !access->is_string()) {
    return AppError::other("No access_token");
  }
  RefreshedTokens tokens;
  tokens.access_token = access->get<std::string>();
  auto refresh = parsed->find("refresh_token");
  // An answer may leave the refresh token out; the caller's fallback then stands in for it.
  tokens.refresh_token = (refresh != parsed->end() && refresh->is_string()) ? refresh->get<std::string>() : refresh_fallback;
  // Tokens travel in headers and forms of later requests: one with a line break or
  // another control character would carry headers of the service's choosing.
  const auto usable = [](const std::string& token) { return token.size() <= kMaxTokenBytes && is_visible_ascii(token); };
  // An unusable refresh token refuses the whole answer instead of giving way to the fallback. The
  // fallback itself is not tested, as it did not come from this answer.
  if (!usable(tokens.access_token) || (refresh != parsed->end() && refresh->is_string() && !usable(tokens.refresh_token))) {
    return AppError::other("No access_token");
  }
  // Used when expires_in is missing, not a whole number (a string or 3600.0), or too large for a
  // signed 64-bit value. The upper limit is tested on the unsigned value because
  // 9223372036854775808 would turn negative in the conversion.
  std::int64_t expires_in = 3600;
  auto expires = parsed->find("expires_in");
  if (expires != parsed->end() && expires->is_number_integer() &&
      !(expires->is_number_unsigned() && expires->get<std::uint64_t>() > INT64_MAX)) {
    expires_in = expires->get<std::int64_t>();
  }
  tokens.expires_at = expiry_after(now(), expires_in);
  return tokens;
}

// The steps up to saving the session must succeed, apart from fetching user details. The pending
// sign-in is used up at the start, so any later failure needs a new oauth_login.
Status handle_oauth_callback(const std::string& url) {
  auto checked = checked_callback(url);
  if (!checked) return checked.error();
  const std::string base = oauth_base_url();
  auto answer = post_token_form(base, {{"grant_type", "authorization_code"},
                                       {"client_id", "desktop-pixtrove-app"},
                                       {"code", checked->code},
                                       {"redirect_uri", oauth_redirect_uri()},
                                       {"code_verifier", checked->verifier}});
  if (!answer) return AppError::other(answer.error().message());
  if (answer->status < 200 || answer->status > 299) {
    return AppError::other(fmt::format("Token exchange failed ({}): {}", answer->status, answer->body));
  }
  // No fallback here: a first exchange has no earlier refresh token, so a missing one is stored as
  // empty text.
  auto tokens = read_token_answer(answer->body, "", session_now_ms);
  if (!tokens) {
    if (tokens.error().kind() == AppError::Kind::Http) return AppError::other(tokens.error().message());
    return AppError::other("No access_token in token response");
  }

  std::optional<std::string> user_info;
  // User details are a bonus: without them the sign-in goes on, with a warning in the log. The
  // profile is fetched even if the userinfo request failed and can then supply the details by
  // itself.
  if (auto fetched = fetch_userinfo(base, tokens->access_token)) {
    user_info = *fetched;
  } else {
    log::warn(kTarget, "Failed to fetch userinfo after login: {}", fetched.error().message());
  }
  if (auto profile = fetch_desktop_profile(base, tokens->access_token)) {
    user_info = merge_desktop_profile(user_info, *profile);
  } else {
    log::warn(kTarget, "Desktop profile enrich failed: {}", profile.error().message());
  }

  const StoredSession session{tokens->access_token, tokens->refresh_token, tokens->expires_at, user_info};
  // Saved before it is applied, so a failed save returns with the application state untouched and
  // no success event sent.
  if (auto saved = save_session(session); !saved) return saved.error();
  apply_session_to_state(session);
  // One account's profile: a new sign-in never shows the previous account's.
  if (!user_info) app_state().session_user_info.set(std::nullopt);
  note_tokens_obtained();
  schedule_session_refresh(0);
  // Parsed without exceptions; text that cannot be read becomes null in the event and does not
  // fail a sign-in already saved.
  json user = user_info ? json::parse(*user_info, nullptr, false) : json(nullptr);
  if (user.is_discarded()) user = nullptr;
  (void)emit_app_event("oauth-success", json{{"userInfo", user}});
  notify_presence_update();
  return Status::success();
}

Result<std::string> fetch_desktop_profile(const std::string& base_url, const std::string& access_token) {
  auto answer = send_bounded(bearer_get(base_url + "/api/desktop/profile", access_token));
  if (!answer) return answer.error();
  auto parsed = decode_service_json(answer->body);
  if (!parsed) return parsed.error();
  return parsed->dump();
}

// Lays the profile's "user" fields over the user information and returns the text of a JSON object
// whatever came in: missing or non-object user information starts as {}, and a profile without a
// "user" object adds nothing.
std::string merge_desktop_profile(const std::optional<std::string>& user_info, const std::string& profile_text) {
  json merged = user_info ? json::parse(*user_info, nullptr, false) : json();
  if (!merged.is_object()) merged = json::object();
  const json profile = json::parse(profile_text, nullptr, false);
  auto user_it = profile.is_object() ? profile.find("user") : profile.end();
  if (!profile.is_object() || user_it == profile.end() || !user_it->is_object()) return merged.dump();
  const json& user = *user_it;
  // A scratch object, so that the first non-blank of avatarUrl and avatar can be chosen once and
  // then written to both picture keys; with neither, existing pictures stay.
  json picture = json::object();
  set_text_if_present(picture, "v", user, "avatarUrl");
  if (!picture.contains("v")) set_text_if_present(picture, "v", user, "avatar");
  if (picture.contains("v")) {
    merged["picture"] = picture["v"];
    merged["avatar"] = picture["v"];
  }
  set_text_if_present(merged, "name", user, "displayName");
  // The profile's username replaces "username", but it fills "preferred_username" just when the
  // user information had no such key.
  const bool had_preferred = merged.contains("preferred_username");
  set_text_if_present(merged, "username", user, "username");
  if (!had_preferred) set_text_if_present(merged, "preferred_username", user, "username");
  set_text_if_present(merged, "email", user, "email");
  set_text_if_present(merged, "plan", user, "plan");
  set_text_if_present(merged, "role", user, "role");
  // Copied as they are, whatever their JSON type, unlike the trimmed text fields above.
  if (profile.contains("usage")) merged["desktopUsage"] = profile["usage"];
  if (profile.contains("profile")) merged["desktopProfileExtras"] = profile["profile"];
  return merged.dump();
}

void emit_sign_in_required() {
  focus_main_window();
  (void)emit_app_event("auth-sign-in-required", json{{"source", "hotkey"}});
}

// True when a capture may go ahead with a session. The first test answers from the application
// state without a refresh; it also accepts a token whose expiry is unknown.
bool ensure_capture_session() {
  auto& state = app_state();
  if (state.session_access_token.get()) {
    const auto expires = state.session_expires_at.get();
    // A token within kRefreshMarginMs of its expiry counts as due, so it goes to
    // ensure_valid_access_token below while it still has some time left.
    if (!expires || session_now_ms() < *expires - kRefreshMarginMs) return true;
  }
  auto token = ensure_valid_access_token();
  if (token) return true;
  const AppError& error = token.error();
  // No session to work with: the main window is brought forward so the user can sign in.
  if (error.kind() == AppError::Kind::Unauthenticated || error.kind() == AppError::Kind::NoSession) {
    capture_debug_log("hotkey", "aborted: session invalid or signed out (main window revealed for sign-in)");
    emit_sign_in_required();
    return false;
  }
  log::debug(kTarget, "Capture session refresh failed: {}", error.message());
  // Other failures, such as an unreachable service, refuse the capture with just a debug line; the
  // window comes forward if the error says that the session itself is no longer valid.
  if (is_session_invalid_error(error)) emit_sign_in_required();
  return false;
}

}  // namespace pixtrove
