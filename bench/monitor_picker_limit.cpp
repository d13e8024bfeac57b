// The plain limits the monitor picker is measured against, on the display given by
// $DISPLAY: (open) every monitor grabbed at once over MIT-SHM, each on a connection
// of its own, its ≤ 1280 px JPEG (quality 90) made beside it, then the desktop as
// one JPEG (quality 88); (save) one monitor grabbed and written as a PNG file, once
// by the image library's writer at its defaults and once by the app's own PNG
// encoder with the app's write (a temporary file beside the target, flushed to
// disk with fsync, renamed into place). Prints the medians, one "name ms" line each.
#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "median_ms.h"
#include "platform/screen_grab.h"
#include "services/capture/png_encode.h"

namespace {

using pixtrove::bench::median_ms;
using pixtrove::platform::Display;
using pixtrove::platform::ScreenGrabber;

// As the app's save writes a capture: into a fresh temporary file, fsync, rename.
bool write_like_the_app(const std::filesystem::path& target, const std::string& bytes) {
  std::string name = (target.parent_path() / ".pixtrove-capture-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(name.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(name.c_str());
  return ok;
}

QImage view(pixtrove::platform::RgbaImage& image) {
  return QImage(image.pixels.data(), int(image.width), int(image.height), int(image.width) * 4,
                QImage::Format_RGBX8888);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pixtrove-bench-picker";
  std::filesystem::create_directories(dir);
  auto displays = pixtrove::platform::list_displays();
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "no displays\n");
    return 2;
  }
  std::vector<std::unique_ptr<ScreenGrabber>> grabbers;
  for (std::size_t i = 0; i < displays->size(); ++i) {
    auto g = ScreenGrabber::open();
    if (!g) return 2;
    grabbers.push_back(std::move(*g));
  }
  std::int32_t right = 0, bottom = 0;
  for (const Display& d : *displays) {
    right = std::max<std::int32_t>(right, d.x + std::int32_t(d.width));
    bottom = std::max<std::int32_t>(bottom, d.y + std::int32_t(d.height));
  }

  const double open = median_ms(runs, [&] {
    std::vector<pixtrove::platform::RgbaImage> images(displays->size());
    std::vector<QByteArray> previews(displays->size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < displays->size(); ++i) {
      threads.emplace_back([&, i] {
        const Display& d = (*displays)[i];
        auto image = grabbers[i]->grab(d.x, d.y, d.width, d.height);
        if (!image) return;
        images[i] = std::move(*image);
        QImage scaled = view(images[i]).scaled(1280, 1280, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QBuffer buffer(&previews[i]);
        buffer.open(QIODevice::WriteOnly);
        scaled.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 90);
      });
    }
    for (auto& t : threads) t.join();
    QImage desktop(right, bottom, QImage::Format_RGB888);
    desktop.fill(Qt::black);
    for (std::size_t i = 0; i < displays->size(); ++i) {
      if (images[i].pixels.empty()) return false;
      const Display& d = (*displays)[i];
      const QImage src = view(images[i]).convertToFormat(QImage::Format_RGB888);
      for (std::uint32_t y = 0; y < d.height; ++y) {
        std::memcpy(desktop.scanLine(int(d.y + y)) + std::size_t(d.x) * 3, src.constScanLine(int(y)), d.width * 3);
      }
    }
    return desktop.save(QString::fromStdString((dir / "desktop.jpg").string()), "JPEG", 88);
  });
  const Display& last = displays->back();
  const double save = median_ms(runs, [&] {
    auto image = grabbers.back()->grab(last.x, last.y, last.width, last.height);
    if (!image) return false;
    return view(*image).convertToFormat(QImage::Format_RGB888)
        .save(QString::fromStdString((dir / "monitor.png").string()), "PNG");
  });
  const double save_same = median_ms(runs, [&] {
    auto image = grabbers.back()->grab(last.x, last.y, last.width, last.height);
    if (!image) return false;
    pixtrove::PngOptions options;
    options.drop_alpha = true;  // an opaque screen, as the app's automatic depth writes it
    auto png = pixtrove::encode_png(*image, options);
    return png && write_like_the_app(dir / "monitor-same.png", *png);
  });
  std::filesystem::remove_all(dir);
  if (open < 0 || save < 0 || save_same < 0) return 1;
  std::printf("limit_open %.1f\nlimit_save_library %.1f\nlimit_save %.1f\n", open, save, save_same);
  return 0;
}
