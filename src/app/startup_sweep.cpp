/*
 * Clears away what earlier runs left on disk and turns recordings that were cut short into saved
 * files. The sweep runs as a background task and gathers its results in one report. The first
 * sweep both removes leftovers and yields the work folders to recover, so the later steps depend
 * on it. The remaining sweeps are placed around the recovery, because some leftovers would block
 * it and others may still be its source. The report then feeds the desktop notification and the
 * closing log line.
 */
#include "app/startup_sweep.h"

#include <array>
#include <chrono>
#include <set>

#include "core/logging.h"
#include "core/owned_temporaries.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "platform/desktop_notification.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "services/capture/capture_naming.h"
#include "services/screen_recording/recording_pipeline.h"
#include "services/screen_recording/recording_recovery.h"
#include "services/settings/locales.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pixtrove::recovery";

// A save folder as it is today and without its date subfolder, where temporaries of
// earlier days' saves may lie. Nothing is created.
void add_save_folders(std::set<fs::path>& into, SaveFolderRule rule, platform::KnownFolder known) {
  // The rule comes in by value, so switching its date flag below leaves the caller's copy alone.
  const auto base = platform::known_folder(known);
  const CaptureInstant now = capture_instant_now();
  // The list copies the flag before the loop overwrites it, so the first pass uses the setting as
  // it is and the second goes without the date. With the flag already off, both passes name the
  // same folder and the set keeps one.
  for (bool dated : {rule.use_date_subfolder, false}) {
    rule.use_date_subfolder = dated;
    if (auto folder = capture_save_dir_for(rule, base, now)) into.insert(*folder);
  }
}

std::set<fs::path> save_folders() {
  std::set<fs::path> folders;
  // One read copies all three rules, so they belong to the same state of the settings and the
  // folder work happens after the read.
  const auto [capture, video, evidence] = app_state().current_settings.read(
      [](const AppSettings& s) { return std::tuple{save_folder_rule(s.capture), save_folder_rule(s.video),
                                                   save_folder_rule(s.videoEvidence)}; });
  add_save_folders(folders, capture, platform::KnownFolder::Pictures);
  add_save_folders(folders, video, platform::KnownFolder::Videos);
  // Video and evidence share a base folder; where their rules lead to the same path, the set makes
  // sure it is swept once.
  add_save_folders(folders, evidence, platform::KnownFolder::Videos);
  return folders;
}

// Takes over only the count; the folders to recover stay in the sweep's own result.
void add(StartupSweepReport& report, const SweepResult& swept) { report.removed += swept.removed; }

}  // namespace

// Three paths give a heading with the count 3 and then three lines; a single path gets the
// singular heading. The sweep calls this only with at least one path.
std::string recovered_recordings_text(const std::vector<fs::path>& saved) {
  std::string text = saved.size() == 1
                         ? interface_text("settings.video.recoveredOne", "A recording cut short last time was saved:")
                         : interface_text("settings.video.recoveredMany",
                                          "{{count}} recordings cut short last time were saved:",
                                          {{"count", std::to_string(saved.size())}});
  for (const auto& path : saved) text += "\n" + path_to_text(path);
  return text;
}

StartupSweepReport sweep_left_behind_work() {
  StartupSweepReport report;
  static constexpr std::array kWorkKinds{OwnedKind::RecordingFolder, OwnedKind::SnapshotFolder};
  static constexpr std::array kReservationKinds{OwnedKind::Reservation};
  static constexpr std::array kSaveKinds{OwnedKind::VideoTemp, OwnedKind::DownloadTemp};
  static constexpr std::array kUpdateKinds{OwnedKind::UpdateFolder};

  const SweepResult work = sweep_owned_temporaries(recording_temp_root(), kWorkKinds);
  add(report, work);
  // Names held for a save cut short are free again before a recovery saves under them;
  // the temporaries go only after it, since a journal may lead it to a finished one.
  const std::set<fs::path> folders = save_folders();
  for (const auto& folder : folders) add(report, sweep_owned_temporaries(folder, kReservationKinds));
  // Goes two levels up from the executable: for /opt/app/client the folder swept is /opt. Without
  // a known path this step is skipped.
  if (const auto exe = platform::current_executable(); exe && exe->has_parent_path()) {
    add(report, sweep_owned_temporaries(exe->parent_path().parent_path(), kUpdateKinds));
  }
  const std::vector<RecoveryOutcome> outcomes = recover_recording_folders(work.to_recover);
  for (const auto& folder : folders) add(report, sweep_owned_temporaries(folder, kSaveKinds));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Outcomes are matched to folders by position, so the recovery must answer in the order of the
    // list it was given.
    const fs::path& folder = work.to_recover[i];
    const RecoveryOutcome& outcome = outcomes[i];
    switch (outcome.result) {
      case RecoveryResult::Saved:
        // A Saved outcome must carry its path, since it is dereferenced here unchecked.
        log::info(kTarget, "recovered the recording of {} into {}", folder.string(), outcome.saved->string());
        report.saved.push_back(*outcome.saved);
        break;
      case RecoveryResult::Removed:
        log::info(kTarget, "removed {}: {}", folder.string(), outcome.detail);
        ++report.removed;
        break;
      case RecoveryResult::Kept:
        log::warn(kTarget, "kept {} for the next start: {}", folder.string(), outcome.detail);
        ++report.kept;
        break;
    }
  }
  // Comes after the loop, so several recordings share one notification. A failure is only logged,
  // as the files are already saved.
  if (!report.saved.empty() &&
      !platform::show_desktop_notification(interface_text("settings.video.recoveredTitle", "Pixtrove saved a recording"),
                                           recovered_recordings_text(report.saved))) {
    log::warn(kTarget, "could not tell the desktop about the recovered recordings");
  }
  return report;
}

void spawn_startup_sweep() {
  runtime::spawn_waiting([] {
    // The steady clock keeps the measured time right if the system time is changed meanwhile.
    const auto started = std::chrono::steady_clock::now();
    const StartupSweepReport report = sweep_left_behind_work();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kTarget, "start-up sweep done in {} ms: {} recording(s) saved, {} removed, {} kept", ms,
              report.saved.size(), report.removed, report.kept);
  });
}

}  // namespace pixtrove
