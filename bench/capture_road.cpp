// The capture road from a saved screenshot to the preview being asked for
// (after_capture_saved: ownership record, history entry with its thumbnail, history
// file saved, then the feedback hook that shows the preview), with 20 000 records in
// the ownership store against an empty store. The subjects take turns run by run,
// each with a data folder and history of its own. Beside them: what one whole
// rewrite of the full store costs (the road's earlier form wrote it per capture).
// With a history size (at most the 500 entries the app keeps), both subjects'
// histories start with that many entries naming the full store's newest paths: at the
// cap each capture then gives up a record that history does not name.
// Usage: bench_capture_road [runs] [history entries]   (median of the runs; default 31, 0)
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "services/capture/capture_save.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "services/library/own_captures.h"
#include "state/app_state.h"

using namespace pixtrove;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Subject {
  const char* name;
  fs::path data;
  fs::path pictures;
  CaptureHistoryStore history;
  std::vector<double> ms;
};

std::string stored_path(std::size_t i) {
  return "/home/someone/Pictures/2026-01-02/Screenshot 2026-01-02 10-11-12 " + std::to_string(i) + ".png";
}

// The store as 20 000 captures would leave it: paths as long as the app's own.
std::string full_store() {
  std::string files;
  for (std::size_t i = 0; i < kOwnCapturesCap; ++i) {
    if (i > 0) files += ",\n";
    files += "{\"path\":\"" + stored_path(i) + "\",\"device\":2049,\"inode\":" + std::to_string(1000000 + i) +
             ",\"size\":812345,\"mtimeNs\":1767348672123456789}";
  }
  return "{\"version\":2,\"files\":[\n" + files + "\n]}\n";
}

// The newest `entries` of those captures, newest first, as the history lists them.
CaptureHistoryStore history_of_store(std::size_t entries) {
  CaptureHistoryStore history;
  for (std::size_t i = entries; i-- > 0;) {
    CaptureEntry entry = new_capture_entry(stored_path(kOwnCapturesCap - entries + i), "region");
    entry.sizeBytes = 812345;
    history.entries.push_back(std::make_shared<const CaptureEntry>(std::move(entry)));
  }
  return history;
}

void use(Subject& subject) {
  app_state().capture_history_path.set(subject.data / kCaptureHistoryFileName);
  app_state().history_entries.set(subject.history);
  set_own_captures_file(subject.data / kOwnCapturesFileName);
  // The store is read and its log folded at start, not on the road.
  (void)open_own_captures_at_start({}, paths_named_by(subject.history));
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double load_average() {
  double one = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  const std::size_t history_entries =
      std::min(argc > 2 ? std::size_t(std::max(0, std::atoi(argv[2]))) : 0, kCaptureHistoryCap);
  register_app_state(std::make_unique<AppState>());
  install_library_hooks();
  Clock::time_point asked;
  set_capture_feedback_hook([&](const SavedCapture&, const RgbaImage&) { asked = Clock::now(); });

  char pattern[] = "/tmp/pixtrove-bench-capture-road-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  // A 1280 x 720 capture with some structure, saved once and copied for every run.
  QImage image(1280, 720, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, ((x ^ y) * 7) & 0xFF));
  }
  const fs::path source = root / "capture.png";
  image.save(QString::fromStdString(source.string()), "PNG");

  std::vector<Subject> subjects = {{"empty store", root / "empty", {}, {}, {}},
                                   {"20000 records", root / "full", {}, {}, {}}};
  for (auto& s : subjects) {
    s.pictures = s.data / "Pictures";
    fs::create_directories(s.pictures);
    s.history = history_of_store(history_entries);
  }
  const std::string store = full_store();
  std::ofstream(subjects[1].data / kOwnCapturesFileName, std::ios::binary) << store;

  const RgbaImage pixels{1280, 720, std::vector<std::uint8_t>(std::size_t{1280} * 720 * 4, 0x80)};
  const double load_before = load_average();
  for (int run = -1; run < runs; ++run) {  // run -1 warms the caches and is not counted
    for (auto& s : subjects) {
      use(s);
      const fs::path shot = s.pictures / ("Screenshot " + std::to_string(run + 1) + ".png");
      fs::copy_file(source, shot, fs::copy_options::overwrite_existing);
      SavedCapture saved;
      saved.path = shot.string();
      saved.kind = "region";
      saved.size_bytes = fs::file_size(shot);
      const auto start = Clock::now();
      after_capture_saved(std::move(saved), pixels);
      if (run >= 0) s.ms.push_back(std::chrono::duration<double, std::milli>(asked - start).count());
      s.history = app_state().history_entries.get();
    }
  }
  const double empty = median(subjects[0].ms), full = median(subjects[1].ms);
  std::printf("capture saved -> preview asked, median of %d runs, history of %zu entries (load %.2f before, %.2f after)\n",
              runs, history_entries, load_before, load_average());
  std::printf("  %-16s %8.3f ms\n", subjects[0].name, empty);
  std::printf("  %-16s %8.3f ms   ratio %.3f   target <= 1.10   %s\n", subjects[1].name, full, full / empty,
              full / empty <= 1.10 ? "met" : "missed");

  // The earlier road's cost per capture: the whole store written and flushed.
  std::vector<double> rewrite;
  for (int run = 0; run < std::max(5, runs / 3); ++run) {
    const auto start = Clock::now();
    (void)platform::write_file_atomically(root / "rewrite.json", store);
    rewrite.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("  for reference: one whole rewrite of the 20000-record store (%.1f MB) %8.3f ms\n", store.size() / 1e6,
              median(rewrite));
  set_own_captures_file(std::nullopt);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
