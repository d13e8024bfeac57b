#pragma once
// PNG files of 8-bit RGB or RGBA at the usual encoder's defaults (deflate level 6,
// filtered strategy, each row's filter chosen by the least sum of absolute
// differences), encoded in horizontal bands on several threads so a full-screen
// capture is not held up by one core. Every band after the first starts from the
// previous band's last 32 KiB as its dictionary, so the file is as small as a
// single-threaded encode's.
#include <cstdint>
#include <string>

#include "core/result.h"
#include "services/capture/display_grab.h"

namespace pixtrove {

struct PngOptions {
  bool drop_alpha = false;          // 24-bit RGB instead of 32-bit RGBA
  std::int32_t dots_per_meter = 0;  // written as pHYs when positive
  unsigned max_threads = 0;         // 0: one per core
  int level = 6;                    // deflate level (1: fastest)
  int filter = -1;                  // -1: each row's least-sum choice; 0..4: that filter on every row
};

Result<std::string> encode_png(const RgbaImage& image, const PngOptions& options);

}  // namespace pixtrove
