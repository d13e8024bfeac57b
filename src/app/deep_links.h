#pragma once
// pixtrove:// links: from a second start, from our own command line, and from the
// "deep-link://new-url" event. Only sign-in callbacks are acted on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixtrove {

inline constexpr std::string_view kSchemePrefix = "pixtrove://";
inline constexpr std::string_view kSignInPrefix = "pixtrove://auth";

// The first argument that begins with the scheme (byte for byte).
std::optional<std::string> first_scheme_argument(const std::vector<std::string>& args);
bool is_sign_in_link(std::string_view text);
// The URLs of an event payload: a JSON string, a JSON list of strings, or bare text.
std::vector<std::string> deep_link_payload_urls(const std::string& payload_json);

// A later start handed us its command line: its first link is handled, then
// window "main" is shown and focused. Main thread.
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);
// Keeps a sign-in callback for the pages and starts its completion; ignores
// everything else. Any thread; never waits for the network.
void on_deep_link(const std::string& url);
void on_deep_link_event(const std::string& payload_json);

// The sign-in links of our own command line, each handed to on_deep_link in order.
void handle_startup_deep_links(const std::vector<std::string>& args);
// Registers on_deep_link_event for "deep-link://new-url" for the process's life.
void listen_for_deep_link_events();

}  // namespace pixtrove
