/*
 * Starts a browser sign-in, finishes it from a callback address, reports on the session and logs
 * out. Starting does not wait for the sign-in to finish: the callback address arrives later, from
 * a page or through pending_oauth_callback, and both ways go through handle_oauth_callback and
 * callback_answer. The session lives in app_state(), where the query commands read it.
 */
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "services/account/oauth_client.h"
#include "services/account/oauth_config.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using ordered = nlohmann::ordered_json;

ordered user_info_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // Parsing runs with exceptions off, so broken text such as a lone { gives a discarded value,
  // answered as null. Unreadable user information therefore does not fail a sign-in.
  ordered value = ordered::parse(*text, nullptr, false);
  return value.is_discarded() ? ordered(nullptr) : value;
}

// The answer of a completed or failed sign-in; the user information comes from
// memory, where the sign-in put it.
ordered callback_answer(const Status& done) {
  if (!done) return {{"ok", false}, {"error", done.error().message()}};
  return {{"ok", true},
          {"userInfo", user_info_value(app_state().session_user_info.get())},
          {"desktopProfileFetchedValid", false}};
}

Result<ordered> oauth_login_command(const CommandContext&, const nlohmann::json&) {
  const OAuthLoginStart start = oauth_login();
  if (!start.browser_started) {
    // The address goes along so that the page has it even though no browser was started.
    return ordered{
        {"ok", false}, {"error", kBrowserNotOpenedText}, {"code", kBrowserNotOpenedCode}, {"url", start.address}};
  }
  return ordered{{"ok", true}};
}

Result<ordered> oauth_callback_command(const CommandContext&, const nlohmann::json& args) {
  return callback_answer(handle_oauth_callback(args.at("url").get<std::string>()));
}

Result<ordered> oauth_check_pending_command(const CommandContext&, const nlohmann::json&) {
  // Taking empties the slot, so one callback is handled once and a second check answers pending
  // false. When there was one, the answer has the shape of oauth_callback and carries no pending
  // key.
  auto url = take(app_state().pending_oauth_callback);
  if (!url) return ordered{{"ok", true}, {"pending", false}};
  return callback_answer(handle_oauth_callback(*url));
}

Result<ordered> oauth_get_base_url_command(const CommandContext&, const nlohmann::json&) {
  return ordered{{"ok", true}, {"baseUrl", oauth_base_url()}};
}

Result<ordered> oauth_ensure_valid_command(const CommandContext&, const nlohmann::json&) {
  auto token = ensure_valid_access_token();
  if (token) return ordered{{"ok", true}, {"tokenValid", true}};
  const AppError& error = token.error();
  ordered answer{{"ok", false}, {"tokenValid", false}};
  // Both kinds mean there is no usable sign-in and share one code. Errors that
  // is_transient_auth_error recognises come next, and only what remains carries its message as
  // detail.
  if (error.kind() == AppError::Kind::Unauthenticated || error.kind() == AppError::Kind::NoSession) {
    answer["code"] = "unauthenticated";
  } else if (is_transient_auth_error(error)) {
    answer["code"] = "transient";
  } else {
    answer["code"] = "error";
    answer["detail"] = error.message();
  }
  return answer;
}

Result<ordered> oauth_is_authenticated_command(const CommandContext&, const nlohmann::json&) {
  auto& state = app_state();
  if (!state.session_access_token.get()) {
    return ordered{{"ok", true}, {"authenticated", false}, {"tokenValid", false}};
  }
  const auto expires = state.session_expires_at.get();
  // A token without a known expiry counts as valid. This looks only at the stored values, unlike
  // oauth_ensure_valid, which goes through ensure_valid_access_token.
  const bool valid = !expires || token_valid_at(expires, session_now_ms());
  return ordered{{"ok", true}, {"authenticated", true}, {"tokenValid", valid}};
}

Result<ordered> oauth_get_user_command(const CommandContext&, const nlohmann::json&) {
  auto& state = app_state();
  if (!state.session_access_token.get()) return ordered{{"ok", false}, {"error", "not_authenticated"}};
  return ordered{{"ok", true}, {"userInfo", user_info_value(state.session_user_info.get())}};
}

Result<ordered> oauth_logout_command(const CommandContext&, const nlohmann::json&) {
  session_lost("logout");
  return ordered{{"ok", true}};
}

}  // namespace

void register_oauth_commands() {
  // The pair's type turns each function into an OrderedCommandHandler, so the loop can register
  // them all the same way.
  const std::pair<const char*, OrderedCommandHandler> commands[] = {
      {"oauth_login", oauth_login_command},
      {"oauth_callback", oauth_callback_command},
      {"oauth_check_pending", oauth_check_pending_command},
      {"oauth_get_base_url", oauth_get_base_url_command},
      {"oauth_ensure_valid", oauth_ensure_valid_command},
      {"oauth_is_authenticated", oauth_is_authenticated_command},
      {"oauth_get_user", oauth_get_user_command},
      {"oauth_logout", oauth_logout_command},
  };
  for (const auto& [name, handler] : commands) register_command_handler(name, handler);
}

}  // namespace pixtrove
