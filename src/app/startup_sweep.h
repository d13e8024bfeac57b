#pragma once
// At start, what instances no longer running left behind: recordings in their work
// folders are finished and saved (the user told once), our other temporary files
// and folders removed. Runs as a task, never on the window's start-up path.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pixtrove {

struct StartupSweepReport {
  std::vector<std::filesystem::path> saved;
  std::size_t removed = 0;
  std::size_t kept = 0;
};

// Blocking: sweeps the temporary folder, the save folders and the folder beside the
// install folder, recovers the recordings found, and notifies the desktop of any saved.
StartupSweepReport sweep_left_behind_work();
void spawn_startup_sweep();

// The notification's body: one line per saved recording.
std::string recovered_recordings_text(const std::vector<std::filesystem::path>& saved);

}  // namespace pixtrove
