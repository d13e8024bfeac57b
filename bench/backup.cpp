// Backup export and import of a folder of captures against Info-ZIP's `zip -r` and
// `unzip` of the same files, with the memory each road adds. Usage:
//   bench_backup CAPTURES_DIR WORK_DIR
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "services/backup/backup_export.h"
#include "services/backup/backup_restore.h"
#include "services/library/capture_history_store.h"
#include "state/app_state.h"

namespace fs = std::filesystem;
using namespace pixtrove;

namespace {

// Returns the number after `field` on the first line that starts with it, or -1 when there is
// none. `field` must include the colon: atol then skips the blanks and stops before the unit, so
// "VmRSS:  5120 kB" gives 5120.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Peak memory added by `fn`: the peak is reset first (clear_refs 5).
double timed(const std::function<void()>& fn, long* added_kib) {
  // The temporary stream closes at the end of this statement, so the reset has reached the kernel
  // before the next line reads the baseline.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  fn();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The peak since the reset minus the resident size at the start: 40960 KiB before and a peak of
  // 61440 give 20480, printed later as 20 MiB.
  if (added_kib) *added_kib = status_kib("VmHWM:") - before;
  return seconds;
}

// Times a child process from fork to exit. It asks for no memory figure, because /proc/self
// describes this process and not the child.
double run_command(const std::vector<std::string>& argv) {
  return timed([&] {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when execvp fails. _exit keeps the child from flushing stdio buffers copied
      // from the parent, and 127 makes the parent report the failure.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CAPTURES_DIR WORK_DIR\n", argv[0]);
    return 2;
  }
  const fs::path captures = fs::absolute(argv[1]);
  const fs::path work = fs::absolute(argv[2]);
  fs::create_directories(work);
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  register_app_state(std::make_unique<AppState>());
  auto& state = app_state();
  const fs::path data = work / "config/pixtrove-app-client";
  fs::create_directories(data);
  // Both state files live under the work folder, beside everything else the run writes.
  state.settings_path.set(data / "settings.json");
  state.capture_history_path.set(data / "capture-history.json");
  // The captures are the screenshots' save folder: an export takes nothing outside one.
  AppSettings settings = app_settings_default();
  settings.capture.saveLocationMode = "custom";
  settings.capture.customSavePath = captures.string();
  state.current_settings.set(settings);

  CaptureHistoryStore history;
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(captures)) {
    if (!e.is_regular_file()) continue;
    bytes += e.file_size();
    // Every regular file becomes a screenshot entry, whatever its extension.
    history.entries.push_back(std::make_shared<const CaptureEntry>(new_capture_entry(e.path().string(), "screenshot")));
  }
  state.history_entries.set(history);
  std::printf("%zu files, %.1f MiB\n", history.entries.size(), bytes / 1048576.0);

  const fs::path ours = work / "ours.zip", theirs = work / "theirs.zip";
  long export_kib = 0, import_kib = 0;
  const double export_s = timed([&] {
    // The callback answers the save dialog with a fixed path, so the export runs unattended.
    auto answer = export_backup({{"includeCaptureFilesZip", true}}, [&](const SaveDialogRequest&) { return ours; });
    // Two outcomes count as failure: no answer at all, and an answer whose "ok" is false.
    if (!answer || !(*answer)["ok"].get<bool>()) std::fprintf(stderr, "export failed\n");
  }, &export_kib);
  const double zip_s = run_command({"zip", "-q", "-r", theirs.string(), "."});  // run from the captures folder
  // Reads the archive the export wrote, so it must run after it.
  const double import_s = timed([&] {
    auto answer = commit_backup_import({{"filePath", ours.string()}, {"acknowledgedWarnings", true},
                                        {"capturesExtractFolder", (work / "restored").string()}});
    if (!answer) std::fprintf(stderr, "import failed: %s\n", answer.error().message().c_str());
  }, &import_kib);
  // -o overwrites without asking; a second run in the same work folder would otherwise stop at a
  // prompt.
  const double unzip_s = run_command({"unzip", "-q", "-o", theirs.string(), "-d", (work / "unzipped").string()});

  // A ratio above 1 means the app is slower: 2.6 s against 2.0 s is 1.30, just on target.
  std::printf("export  %.2f s   zip -r  %.2f s   ratio %.2f (target <= 1.3)   memory +%.1f MiB\n", export_s, zip_s,
              export_s / zip_s, export_kib / 1024.0);
  std::printf("import  %.2f s   unzip   %.2f s   ratio %.2f (target <= 1.3)   memory +%.1f MiB\n", import_s, unzip_s,
              import_s / unzip_s, import_kib / 1024.0);
  return 0;
}
