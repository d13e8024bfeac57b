#pragma once
// Showing a file in the user's file manager.
#include <filesystem>

namespace pixtrove::platform {

// Asks the file manager over the session bus (org.freedesktop.FileManager1.ShowItems)
// to show the file selected; without one, opens the file's folder with the desktop's
// opener (xdg-open, never $BROWSER). False when neither could be started.
bool reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace pixtrove::platform
