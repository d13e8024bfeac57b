#pragma once
// The program's per-user start-at-login entry: an XDG autostart desktop file,
// $XDG_CONFIG_HOME/autostart/pixtrove.desktop, that starts this executable with the
// one launch argument below.
#include <filesystem>
#include <optional>
#include <string>

namespace pixtrove::platform {

inline constexpr const char* kLoginAutostartArgument = "--pixtrove-login-autostart-minimized";

std::filesystem::path autostart_entry_path();

// The entry's text for an executable: Exec quoted as the desktop-entry rules ask.
std::string autostart_entry_text(const std::filesystem::path& executable);

// Each gives nothing on success or the error's text.
std::optional<std::string> enable_login_autostart();
std::optional<std::string> disable_login_autostart();

}  // namespace pixtrove::platform
