// Freeze latency parts that need no web page: on the display given by $DISPLAY,
// (a) the app's freeze road (one display query, MIT-SHM grab into the canvas, the
// hand-over file) and (b) the reference: a plain grab of the screen saved as a PNG
// file at the image library's default settings. Prints the medians and (a)/(b).
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "median_ms.h"
#include "platform/screen_grab.h"
#include "services/capture/region_capture.h"
#include "state/app_state.h"

namespace {

using pixtrove::bench::median_ms;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // The freeze reads the interface language from the settings, as in the app.
  pixtrove::register_app_state(std::make_unique<pixtrove::AppState>());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pixtrove-bench-freeze";
  std::filesystem::create_directories(dir);

  auto plain = pixtrove::platform::ScreenGrabber::open({.shared_memory = false});
  if (!plain) {
    std::fprintf(stderr, "no display: %s\n", plain.error().message().c_str());
    return 2;
  }
  const pixtrove::DesktopRect bounds = pixtrove::virtual_desktop_bounds();

  const double app = median_ms(runs, [&] {
    auto init = pixtrove::prepare_region_overlay(dir / pixtrove::kRegionOverlayImageName, bounds);
    if (!init) std::fprintf(stderr, "freeze failed: %s\n", init.error().message().c_str());
    return init.ok();
  });
  const double reference = median_ms(runs, [&] {
    auto image = (*plain)->grab(bounds.x, bounds.y, bounds.width, bounds.height);
    if (!image) return false;
    QImage q(image->pixels.data(), int(image->width), int(image->height), int(image->width) * 4,
             QImage::Format_RGBA8888);
    return q.save(QString::fromStdString((dir / "reference.png").string()), "PNG");
  });
  std::filesystem::remove_all(dir);
  if (app < 0 || reference < 0) return 1;

  std::printf("screen %ux%u, %d runs (medians)\n", bounds.width, bounds.height, runs);
  std::printf("  (a) app freeze: SHM grab + hand-over file        %8.1f ms\n", app);
  std::printf("  (b) reference: grab + default PNG file           %8.1f ms\n", reference);
  std::printf("  (a)/(b)                                          %8.2f\n", app / reference);
  return 0;
}
