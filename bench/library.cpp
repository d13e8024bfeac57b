// The capture library's back-end figures, each beside a same-run reference:
//  - listing 500 entries with thumbnails (the answer text of captures_history_get)
//    vs nlohmann parsing the history file;
//  - the cloud status of 100 items vs a plain loop of the same stats and hashes;
//  - thumbnail_data_url of 1080p PNGs vs Qt's load, smooth scale, JPEG and Base64,
//    one at a time and 24 at once.
// Usage: bench_library [runs]   (median of the runs; default 15)
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "services/capture/image_thumbnail.h"
#include "state/app_state.h"

using namespace pixtrove;
namespace fs = std::filesystem;

namespace {

// Times the work on the steady clock and sorts the samples, so the middle one is not moved by a
// single slow run. An even count takes the upper of the two middle samples: 4 runs give index 2,
// the third smallest. At least one run is needed, or the index would point into an empty vector;
// main clamps its counts for this.
double median_ms(int runs, const std::function<void()>& work) {
  work();  // warm caches
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const char* what, double app, double reference, double target) {
  std::printf("%-44s app %9.3f ms   reference %9.3f ms   ratio %5.2f   target <= %.1f\n", what, app, reference,
              app / reference, target);
}

// A desktop-like 1920 x 1080 image: gradients with noise, so PNG and JPEG work as on captures.
QImage desktop_image(unsigned seed) {
  // The seed alone fixes the picture, since std::mt19937 yields the same sequence everywhere, so
  // runs on different days encode the same pixels.
  QImage image(1920, 1080, QImage::Format_RGB32);
  std::mt19937 random(seed);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // Noise of 0 to 15 is shared by red and green. Red peaks at 1919 / 8 + 15 = 254, while green
      // can reach 1079 / 4 + 15 = 284 and wraps through the mask.
      const int n = static_cast<int>(random() % 16);
      line[x] = qRgb((x / 8 + n) & 0xFF, (y / 4 + n) & 0xFF, ((x + y) / 16) & 0xFF);
    }
  }
  return image;
}

std::string reference_thumbnail(const fs::path& file) {
  QImage image(QString::fromStdString(file.string()));
  // The box is 320 x 320 with the aspect kept, so a 1920 x 1080 picture becomes 320 x 180.
  const QImage small = image.scaled(320, 320, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(75);
  writer.write(small);
  return "data:image/jpeg;base64," + base64_encode(std::string_view(bytes.constData(), bytes.size()));
}

// One thread per index, all joined before returning, so the work may capture the caller's locals
// by reference.
void at_once(int count, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // The history path and entries are set through app_state() further down, so the state has to be
  // registered first.
  register_app_state(std::make_unique<AppState>());
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/pixtrove-bench-library-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);

  std::vector<fs::path> pngs;
  for (unsigned i = 0; i < 24; ++i) {
    pngs.push_back(dir / ("desktop-" + std::to_string(i) + ".png"));
    desktop_image(i).save(QString::fromStdString(pngs.back().string()), "PNG");
  }
  const std::string thumb = thumbnail_data_url(pngs[0]).value();

  // 500 entries with thumbnails, their files on disk, cloud fields on every other one.
  CaptureHistoryStore store;
  for (int i = 0; i < 500; ++i) {
    const fs::path file = dir / ("capture-" + std::to_string(i) + ".png");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before anything stats it.
    std::ofstream(file) << "x";
    CaptureEntry e = new_capture_entry(file.string(), "region");
    e.sizeBytes = 123456;
    e.thumbnailDataUrl = thumb;
    // Even indexes 0 to 498 get the cloud fields, which makes 250 of the 500 entries.
    if (i % 2 == 0) {
      e.cloudShortId = "Short" + std::to_string(i);
      e.cloudDownloadMediaUrlHash = media_url_hash("https://media.example/" + std::to_string(i) + ".png");
      e.downloadedFromCloud = true;
    }
    store.entries.push_back(std::make_shared<const CaptureEntry>(std::move(e)));
  }
  const fs::path history = dir / kCaptureHistoryFileName;
  if (!save_capture_history(history, store)) return 1;
  app_state().capture_history_path.set(history);
  app_state().history_entries.set(store);
  std::ifstream in(history, std::ios::binary);
  // The file is read once up front, so the reference times parsing alone, without disk access.
  const std::string file_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("history: %zu entries, %.1f MB; %d runs each\n", store.entries.size(), file_text.size() / 1e6, runs);

  // Results are added up here so that the timed work has a visible use and cannot be optimised
  // away; the exit code depends on the sum.
  std::size_t sink = 0;
  const double list_app = median_ms(runs, [&] { sink += capture_history_listing().size(); });
  const double list_ref = median_ms(runs, [&] { sink += nlohmann::json::parse(file_text).size(); });
  report("listing 500 entries with thumbnails", list_app, list_ref, 1.2);

  nlohmann::json items = nlohmann::json::array();
  // Ids and URLs run from 1000 to 1099 while the stored ones stop at 498, so no item matches an
  // entry and the lookups measured are misses.
  for (int i = 0; i < 100; ++i) {
    items.push_back({{"shortId", "short" + std::to_string(1000 + i)},
                     {"mediaUrl", "https://media.example/" + std::to_string(1000 + i) + ".png#x"}});
  }
  const double status_app = median_ms(runs, [&] { sink += cloud_batch_local_status(items)["statuses"].size(); });
  // One reference run stats all 500 entry files and hashes 100 URLs.
  const double status_ref = median_ms(runs, [&] {
    for (const auto& e : store.entries) {
      struct stat st {};
      sink += ::stat(e->path.c_str(), &st) == 0;
    }
    for (const auto& item : items) {
      const std::string url = item["mediaUrl"];
      unsigned char digest[SHA256_DIGEST_LENGTH];
      // The position of '#' serves as the length to hash, which drops the fragment: for item 1000
      // that is the first 30 bytes. Each URL built above has a '#', so find always succeeds.
      SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.find('#'), digest);
      sink += digest[0];
    }
  });
  report("cloud status of 100 items", status_app, status_ref, 1.5);

  // Image work is slow, so it gets a third of the runs but at least 3: the default 15 gives 5.
  const int image_runs = std::max(3, runs / 3);
  const double thumb_app = median_ms(image_runs, [&] { sink += thumbnail_data_url(pngs[0]).value().size(); });
  const double thumb_ref = median_ms(image_runs, [&] { sink += reference_thumbnail(pngs[0]).size(); });
  report("thumbnail_data_url, one 1080p PNG", thumb_app, thumb_ref, 1.2);
  // The thread index picks the PNG, so the thread count must not exceed the 24 files made above.
  const double many_app = median_ms(image_runs, [&] { at_once(24, [&](int i) { (void)thumbnail_data_url(pngs[i]); }); });
  const double many_ref = median_ms(image_runs, [&] { at_once(24, [&](int i) { (void)reference_thumbnail(pngs[i]); }); });
  report("thumbnail_data_url, 24 1080p PNGs at once", many_app, many_ref, 1.2);

  fs::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
