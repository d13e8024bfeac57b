/*
 * Narrows incoming links down to sign-in callbacks and sends them through one function, which
 * stores the URL in the application state and completes the login on the waiting lane. Links come
 * from a second start's arguments, this process's own arguments and an event payload, each
 * unpacked in its own way first. A failed login is logged and announced as an event.
 */
#include "app/deep_links.h"

#include <QUrl>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "services/account/oauth_client.h"
#include "shell/window_ops.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib";

// Runs on the waiting lane. Only failure is announced from here; success returns silently.
void complete_deep_link_login(const std::string& url) {
  const Status done = handle_oauth_callback(url);
  if (done) return;
  const std::string text = done.error().message();
  log::error(kTarget, "OAuth callback error: {}", text);
  (void)emit_app_event("oauth-login-failed", nlohmann::json{{"error", text}});
}

// Removes whole runs of quotes at both ends and keeps inner ones: ""a"b" becomes a"b. Text made
// only of quotes gives an empty string.
std::string strip_outer_quotes(std::string text) {
  const auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> first_scheme_argument(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (std::string_view(arg).starts_with(kSchemePrefix)) return arg;
  }
  return std::nullopt;
}

bool is_sign_in_link(std::string_view text) {
  if (!text.starts_with(kSignInPrefix)) return false;
  // The host must be "auth" itself: "pixtrove://authx" or "pixtrove://auth@x" is another host.
  const std::string_view rest = text.substr(kSignInPrefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::vector<std::string> deep_link_payload_urls(const std::string& payload_json) {
  // Exceptions are off, so bare text gives a discarded value that is neither string nor list and
  // falls through to the quote stripping. Non-string list items are skipped.
  const auto value = nlohmann::json::parse(payload_json, nullptr, false);
  if (value.is_string()) return {value.get<std::string>()};
  std::vector<std::string> urls;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) urls.push_back(item.get<std::string>());
    }
    return urls;
  }
  urls.push_back(strip_outer_quotes(payload_json));
  return urls;
}

void on_deep_link(const std::string& url) {
  if (!is_sign_in_link(url)) return;
  // Stored before the task is queued, so the URL is already in place when the completion runs. The
  // task captures its own copy because it can outlive the caller's string.
  app_state().pending_oauth_callback.set(url);
  runtime::spawn_waiting([url] { complete_deep_link_login(url); });
}

void on_second_instance(const std::vector<std::string>& args, const std::string&) {
  if (auto url = first_scheme_argument(args)) on_deep_link(*url);
  runtime::run_on_main_and_wait([] {
    if (QWidget* window = main_window()) shell::show_and_focus(window);
  });
}

void on_deep_link_event(const std::string& payload_json) {
  for (const auto& url : deep_link_payload_urls(payload_json)) on_deep_link(url);
}

void handle_startup_deep_links(const std::vector<std::string>& args) {
  // Only arguments that parse as links of our scheme are links; the first is the program.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const QUrl url(QString::fromStdString(args[i]), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "pixtrove") continue;
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    if (is_sign_in_link(text)) on_deep_link(text);
  }
}

void listen_for_deep_link_events() { listen_app_event("deep-link://new-url", on_deep_link_event); }

}  // namespace pixtrove
