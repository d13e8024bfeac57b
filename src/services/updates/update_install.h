#pragma once
// Download, verification and installation of an offered release: the package is
// streamed into an unnamed private file beside the install folder, its signature
// and version checked and the same open file unpacked and checked again; only then the program is quieted, the folders
// swapped and the new program started.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pixtrove {

// What the install needs of the shell; the app installs these at set-up.
struct UpdateInstallHooks {
  std::function<void()> close_capture_windows;
  std::function<void()> shutdown_cleanup;
  std::function<void()> close_windows_before_install;  // destroys the windows and the tray
  std::function<void()> release_single_instance;
  // After a failed swap or start: the program quieted for the install runs on,
  // so it takes back its shortcuts, its presence and the single-instance claim.
  std::function<void()> resume_after_failed_install;
  std::function<void(int code)> exit_app;
};
void set_update_install_hooks(UpdateInstallHooks hooks);

// Set for the program an install starts, to the process id of the one it replaces:
// the new program waits for that one to end before it takes the shortcuts' keys,
// the tray and its other single resources.
inline constexpr const char* kReplacedProgramVariable = "PIXTROVE_REPLACED_PID";

// Why this installation cannot update itself ("msi_install", "install_location"),
// or nullopt when it can: from the manifest beside the executable, its place and
// whether the user may write there.
std::optional<std::string> install_refusal(const std::optional<std::filesystem::path>& executable);

// The same for the running program.
std::optional<std::string> running_install_refusal();

// Whether the running program came from a package (its manifest lies beside the
// executable); false in a build tree.
bool installed_from_package();

// The command's answer: {ok:true} (the program then ends) or {ok:false, code, detail}.
nlohmann::json updates_download_install();
// Cancels the running install's download (or the install before its swap): it then
// answers "generic" with kUpdateCancelledText. False when no install runs.
bool cancel_update_install();
inline constexpr const char* kUpdateCancelledText = "update cancelled";
// The same for the install whose executable is given (tests use a folder of theirs).
nlohmann::json updates_download_install_at(const std::optional<std::filesystem::path>& executable);

// The changelog that ships with the running program: CHANGELOG.md beside the
// executable, else the one embedded at build time.
std::string bundled_changelog();

}  // namespace pixtrove
