#pragma once
// The folder picker of the dialog facility.
#include <filesystem>
#include <optional>

namespace pixtrove::shell {

// Shows a folder picker (no title, no start folder, one folder) on the main thread
// and waits for the user; nothing when the user cancels. Call from a worker thread.
//
// Tests answer without a dialog: when PIXTROVE_TEST_FOLDER_DIALOG_ANSWER names a
// file, its first line is the chosen folder, and a missing or empty file cancels.
std::optional<std::filesystem::path> pick_folder();

}  // namespace pixtrove::shell
