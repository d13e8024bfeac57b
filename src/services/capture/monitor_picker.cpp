/*
 * Builds what the monitor picker shows and later grabs the monitor that was chosen. One display
 * query yields the monitors and outputs; the placed monitors are grabbed in parallel, then the
 * desktop JPEG and the tile previews are made from those grabs, also in parallel, and the session
 * collects the results for the page's JSON. Pixel buffers circulate through a small mutex-guarded
 * pool: a grab takes one, and it goes back once nothing reads the pixels any more. A grab that
 * fails during the build becomes a 1 × 1 image that later steps skip, so one bad display does not
 * end the build.
 */
#include "services/capture/monitor_picker.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/capture/image_scale.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "pixtrove::services::monitor_picker";

struct LanguageTexts {
  PickerStrings strings;
  const char* label;  // followed by the monitor's number
  const char* code;   // the page's `lang`
};

// The texts are function-local statics, built once on first use even with several threads, so the
// returned reference stays valid while the program runs.
const LanguageTexts& texts_of(PickerLanguage language) {
  static const LanguageTexts english{
      {"Choose display", "Save", "Cancel", "\u2190 / \u2192 to choose \u00b7 Enter to save \u00b7 Esc to cancel."},
      "Display ", "en"};
  static const LanguageTexts german{
      {"Monitor ausw\u00e4hlen", "Abspeichern", "Abbrechen",
       "Mit \u2190 / \u2192 w\u00e4hlen \u00b7 Enter speichern \u00b7 Esc abbrechen."},
      "Monitor ", "de"};
  static const LanguageTexts french{
      {"Choisir un \u00e9cran", "Enregistrer", "Annuler",
       "\u2190 / \u2192 pour choisir \u00b7 Entr\u00e9e pour enregistrer \u00b7 \u00c9chap pour annuler."},
      "\u00c9cran ", "fr"};
  static const LanguageTexts dutch{
      {"Scherm kiezen", "Opslaan", "Annuleren", "\u2190 / \u2192 kiezen \u00b7 Enter opslaan \u00b7 Esc annuleren."},
      "Scherm ", "nl"};
  switch (language) {
    case PickerLanguage::German: return german;
    case PickerLanguage::French: return french;
    case PickerLanguage::Dutch: return dutch;
    // English leaves the switch and shares the final return with any value outside the enum.
    case PickerLanguage::English: break;
  }
  return english;
}

// A monitor as the build carries it: where it goes and, once grabbed, its preview.
struct CapturedTile {
  MonitorPlacement placement;
  // keep_buffers moves the pixels out, so nothing may read them after that call.
  RgbaImage image;
  std::string preview;
};

// Grab buffers kept between the picker's grabs (its openings and saves), at most
// a few: fresh memory takes longer to fill than the screen takes to grab.
constexpr std::size_t kKeptBuffers = 4;
// Guards g_kept_buffers, which is ordered from the oldest buffer to the newest.
std::mutex g_kept_mutex;
std::vector<std::vector<std::uint8_t>> g_kept_buffers;

void keep_buffers(std::vector<CapturedTile>& tiles) {
  for (CapturedTile& tile : tiles) keep_monitor_buffer(std::move(tile.image.pixels));
}

// Fills the tile's image at the size its placement expects. A monitor without a display index gets
// the 1 × 1 image straight away and takes no buffer.
void grab_tile(CapturedTile& tile, std::size_t display_count) {
  const MonitorPlacement& p = tile.placement;
  tile.image = p.display_index ? capture_output_image(*p.display_index, display_count, p.width, p.height,
                                                      take_monitor_buffer(std::size_t{p.width} * p.height * 4))
                               : RgbaImage::transparent(1, 1);
}

// Leaves the preview empty for the 1 × 1 image of a failed grab; the tile itself still reaches the
// session.
void make_preview(CapturedTile& tile) {
  if (tile.image.width >= 2 && tile.image.height >= 2) {
    tile.preview = jpeg_preview_data_url(tile.image, kPickerPreviewLongSide, kPickerPreviewQuality);
  }
}

// fn(0) .. fn(count - 1) at once, fn(0) on this thread and one thread for each of the
// others; a thread that cannot start or that throws fails the build.
template <typename Fn>
Status run_each(std::size_t count, Fn&& fn) {
  // One slot per index, so the threads can store their exceptions without a lock; the slots are
  // read only after the joins.
  std::vector<std::exception_ptr> failures(count);
  // An exception that left a thread's function would end the process, and one from fn(0) would
  // skip the joins, so both are caught here.
  auto guarded = [&](std::size_t i) {
    try {
      fn(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::optional<AppError> not_started;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(guarded, i);
    } catch (const std::exception& e) {
      not_started = AppError::capture_failed(std::string("cannot start a grab thread: ") + e.what());
      // The threads already running are still joined below, because destroying a joinable
      // std::thread terminates the program. fn(0) is not run in this case.
      break;
    }
  }
  if (count > 0 && !not_started) guarded(0);
  for (auto& t : threads) t.join();
  if (not_started) return *not_started;
  // The failure with the lowest index is the one reported, whichever thread threw first.
  for (const auto& failure : failures) {
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return AppError::capture_failed(std::string("grab thread failed: ") + e.what());
    } catch (...) {
      return AppError::capture_failed("grab thread failed");
    }
  }
  return Status::success();
}

// Replaces the file without following a link; private to the user.
Status write_private_file(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::from_errno(errno);
  std::size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from what was accepted; a call
  // interrupted by a signal before writing anything is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return AppError::from_errno(err);
    }
    done += std::size_t(n);
  }
  // Some file systems report a write error only on close, so its result counts too.
  if (::close(fd) != 0) return AppError::from_errno(errno);
  return Status::success();
}

// A grabbed monitor's place in the desktop image.
struct Pasted {
  // Not owned: it points into the build's captured tiles, which must keep their place and their
  // pixels while rows are read.
  const RgbaImage* image;
  std::uint32_t x, y;
};

// Row y of the desktop as RGBX: black, with the monitors over it in order (a later
// one on top), clipped to the desktop's width. A row that one monitor covers whole is
// that monitor's own row; others are put together in `out`.
const std::uint8_t* desktop_row(const std::vector<Pasted>& pasted, std::uint32_t width, std::uint32_t y,
                                std::uint8_t* out) {
  const Pasted* only = nullptr;
  std::size_t covering = 0;
  for (const Pasted& p : pasted) {
    // y < p.y is tested first because the unsigned y - p.y would wrap around for a monitor that
    // starts further down.
    if (y < p.y || y - p.y >= p.image->height || p.x >= width) continue;
    ++covering;
    // Holds for the last covering monitor only, which is why the count must be 1 as well. Two
    // 1920-wide monitors side by side on a 3840-wide desktop both cover the row and neither fills
    // it, so it is composed.
    only = (p.x == 0 && p.image->width >= width) ? &p : nullptr;
  }
  if (covering == 1 && only) return only->image->pixels.data() + std::size_t{y - only->y} * only->image->width * 4;
  std::memset(out, 0, std::size_t{width} * 4);
  for (const Pasted& p : pasted) {
    const RgbaImage& image = *p.image;
    if (y < p.y || y - p.y >= image.height || p.x >= width) continue;
    // The check above ensures p.x < width, so the subtraction cannot wrap. At p.x = 3000 on a
    // 3840-wide desktop, a 1920-wide image is cut to 840 pixels.
    const std::uint32_t w = std::min(image.width, width - p.x);
    std::memcpy(out + std::size_t{p.x} * 4, image.pixels.data() + std::size_t{y - p.y} * image.width * 4,
                std::size_t{w} * 4);
  }
  return out;
}

// The desktop JPEG; it is made row by row from the grabs, so no desktop-sized copy
// is needed unless it has to be scaled down.
bool write_desktop_file(const std::vector<Pasted>& pasted, std::uint32_t width, std::uint32_t height,
                        const fs::path& path) {
  const auto [w, h] = fit_long_side(width, height, kPickerDesktopLongSide);
  Result<std::string> bytes = AppError::other("not encoded");
  if (w == width && h == height) {
    // The encoder may ask for rows from several threads; the callback only reads the grabs and
    // writes to the scratch row it was given.
    bytes = encode_jpeg_rows(width, height, kPickerDesktopQuality, [&](std::uint32_t y, std::uint8_t* out) {
      return desktop_row(pasted, width, y, out);
    });
  } else {
    RgbaImage canvas = RgbaImage::transparent(width, height);
    for (const Pasted& p : pasted) copy_image_at_offset(canvas, *p.image, p.x, p.y);
    bytes = encode_jpeg(resize_catmull_rom(canvas, w, h), kPickerDesktopQuality);
  }
  // A failed encode stops before the file is opened, so an existing file is not truncated.
  return bytes && write_private_file(path, *bytes);
}

// Right and bottom are exclusive: x = 1920 with width 1920 matches right = 3840. The sums are
// 64-bit so that they cannot overflow.
bool same_rect(const platform::Display& d, const MonitorRect& r) {
  return d.x == r.left && d.y == r.top && std::int64_t{d.x} + d.width == r.right &&
         std::int64_t{d.y} + d.height == r.bottom;
}

}  // namespace

// Only the bare codes match, in either letter case: "DE" is German, while "de-AT" falls through to
// English.
PickerLanguage picker_language(std::string_view language) {
  const std::string code = ascii_lower(language);
  if (code == "de") return PickerLanguage::German;
  if (code == "fr") return PickerLanguage::French;
  if (code == "nl") return PickerLanguage::Dutch;
  return PickerLanguage::English;
}

PickerStrings picker_strings(PickerLanguage language) { return texts_of(language).strings; }

std::string picker_tile_label(PickerLanguage language, std::size_t number) {
  return texts_of(language).label + std::to_string(number);
}

// Every failure here gives a transparent 1 × 1 image instead of an error; callers recognise it by
// its sides being below 2.
RgbaImage capture_output_image(std::size_t display_index, std::size_t display_count, std::uint32_t expected_width,
                               std::uint32_t expected_height, std::vector<std::uint8_t> buffer) {
  if (display_index >= display_count) return RgbaImage::transparent(1, 1);
  auto image = capture_display_rgba(display_index, std::move(buffer));
  if (!image) {
    log::warn(kTarget, "monitor picker: capture of display {} failed: {}", display_index, image.error().message());
    return RgbaImage::transparent(1, 1);
  }
  // An expected side of 0 means the size is unknown, and the grab is taken as it is. Any other
  // mismatch is resampled to the expected size.
  if (expected_width == 0 || expected_height == 0 ||
      (image->width == expected_width && image->height == expected_height)) {
    return std::move(*image);
  }
  return resize_catmull_rom(*image, expected_width, expected_height);
}

Result<MonitorPickerSession> build_monitor_picker_session(std::string_view language_code,
                                                          const fs::path& preview_path) {
  const PickerLanguage language = picker_language(language_code);
  // One display query for the monitors, the outputs and the count.
  auto displays = display_backend().displays();
  // A failed query is handled as an empty list of displays.
  std::vector<platform::Display> listed = displays ? std::move(*displays) : std::vector<platform::Display>{};
  const DesktopRect bounds = union_rect(outputs_of(listed)).value_or(DesktopRect{});
  const auto monitors = monitors_of(listed);
  if (monitors.empty()) return AppError::capture_failed("No displays found");
  const auto outputs = outputs_of(listed);
  const std::size_t display_count = listed.size();

  std::vector<std::uint8_t> used(std::max(display_count, outputs.size()), 0);
  MatchContext ctx{outputs, used, bounds.x, bounds.y};
  std::vector<CapturedTile> captured;
  // A monitor that gets no placement is left out, but the others keep their own numbers, as labels
  // come from monitor_index and not from the position in captured.
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (auto placement = build_monitor_tile(ctx, i, monitors[i])) captured.push_back({*placement, {}, {}});
  }
  // Each call touches only its own element, and captured does not grow after this point, so
  // references and pointers into it stay valid.
  if (Status grabbed = run_each(captured.size(), [&](std::size_t i) { grab_tile(captured[i], display_count); });
      !grabbed) {
    return grabbed.error();
  }

  std::vector<Pasted> pasted;
  for (CapturedTile& tile : captured) {
    const MonitorPlacement& p = tile.placement;
    std::uint32_t x = p.offset_x, y = p.offset_y;
    if (p.display_index && *p.display_index < outputs.size()) {
      const OutputRect& o = outputs[*p.display_index];
      // Desktop positions count from the top left of the union, which can be negative: with
      // bounds.x = -1920, a display at x = 0 is pasted at 1920. The 64-bit difference cannot
      // overflow, and the clamp keeps it from wrapping when made unsigned.
      x = std::uint32_t(std::max<std::int64_t>(0, std::int64_t{o.x} - bounds.x));
      y = std::uint32_t(std::max<std::int64_t>(0, std::int64_t{o.y} - bounds.y));
    }
    const RgbaImage& image = tile.image;
    // Drops the 1 × 1 images of failed grabs, and images with fewer pixels than their size claims,
    // which desktop_row would read past the end.
    if (image.width >= 2 && image.height >= 2 && image.pixels.size() >= std::size_t{image.width} * image.height * 4) {
      pasted.push_back({&image, x, y});
    }
  }
  // The desktop file and the previews are made side by side.
  bool desktop_written = false;
  // Job 0, the desktop, runs on this thread and job i makes the preview of tile i - 1. Only job 0
  // sets desktop_written, and it is read after the joins.
  if (Status made = run_each(captured.size() + 1,
                             [&](std::size_t i) {
                               if (i == 0) {
                                 desktop_written = write_desktop_file(pasted, std::max(1u, bounds.width),
                                                                      std::max(1u, bounds.height), preview_path);
                               } else {
                                 make_preview(captured[i - 1]);
                               }
                             });
      !made) {
    return made.error();
  }
  // Must come after both jobs are done, because pasted and the previews read these pixels.
  keep_buffers(captured);
  MonitorPickerSession session;
  // A desktop file that could not be written only leaves the path unset; the session is still
  // returned.
  if (desktop_written) session.desktop_image_path = path_to_text(preview_path);
  for (CapturedTile& tile : captured) {
    session.tiles.push_back({picker_tile_label(language, tile.placement.monitor_index + 1), std::move(tile.preview),
                             tile.placement.rect, tile.placement.display_index});
  }
  if (session.tiles.empty()) return AppError::capture_failed("No display previews could be captured");
  session.strings = picker_strings(language);
  session.lang = texts_of(language).code;
  session.origin_x = bounds.x;
  session.origin_y = bounds.y;
  session.width = bounds.width;
  session.height = bounds.height;
  return session;
}

// Only an exact size matches, and a kept buffer still holds the pixels of its last grab. Without a
// match, a new one is allocated after the lock is released.
std::vector<std::uint8_t> take_monitor_buffer(std::size_t size) {
  {
    std::lock_guard lock(g_kept_mutex);
    for (auto it = g_kept_buffers.begin(); it != g_kept_buffers.end(); ++it) {
      if (it->size() != size) continue;
      std::vector<std::uint8_t> kept = std::move(*it);
      g_kept_buffers.erase(it);
      return kept;
    }
  }
  return platform::resident_buffer(size);
}

void keep_monitor_buffer(std::vector<std::uint8_t> buffer) {
  // Turns away buffers not worth pooling, such as the 4 bytes of a 1 × 1 image or an empty vector.
  if (buffer.size() < 4096) return;
  std::lock_guard lock(g_kept_mutex);
  // The newest are kept: they match the monitors of now.
  if (g_kept_buffers.size() >= kKeptBuffers) g_kept_buffers.erase(g_kept_buffers.begin());
  g_kept_buffers.push_back(std::move(buffer));
}

void release_monitor_picker_memory_after_rest(std::chrono::milliseconds rest) {
  // The callback captures nothing and uses only globals, so it can run after this call has
  // returned.
  release_grab_memory_after_rest(rest, [] {
    std::vector<std::vector<std::uint8_t>> gone;  // freed once the lock is let go
    std::lock_guard lock(g_kept_mutex);
    gone.swap(g_kept_buffers);
  });
}

std::vector<std::uint8_t> monitor_tile_buffer(const MonitorTile& tile) {
  const std::int64_t w = std::int64_t{tile.rect.right} - tile.rect.left;
  const std::int64_t h = std::int64_t{tile.rect.bottom} - tile.rect.top;
  // Returns an empty buffer for a rectangle that is empty, inverted or over 32767 on a side. A
  // 1920 × 1080 tile asks for 8,294,400 bytes.
  if (w <= 0 || h <= 0 || w > 0x7fff || h > 0x7fff) return {};
  return take_monitor_buffer(std::size_t(w) * std::size_t(h) * 4);
}

namespace {

// The display index of the tile's monitor now: its own index while that display
// still has the tile's place, else the display that has it.
Result<std::size_t> tile_display_now(const MonitorTile& tile) {
  const std::size_t index = tile.display_index.value_or(0);
  // A tile that never had a display is not looked up by its place; the message then names display
  // 0.
  if (!tile.display_index) return AppError::capture_failed("Display " + std::to_string(index) + " not found");
  auto displays = display_backend().displays();
  if (!displays) return AppError::capture_failed(displays.error().detail());
  // Its own index goes first because mirrored displays can share one rectangle, where the search
  // below would return the first of them.
  if (index < displays->size() && same_rect((*displays)[index], tile.rect)) return index;
  for (std::size_t i = 0; i < displays->size(); ++i) {
    if (same_rect((*displays)[i], tile.rect)) return i;
  }
  return AppError::capture_failed("Display " + std::to_string(index) + " not found");
}

}  // namespace

// Looks the display up again, since displays may have changed while the picker was open. Unlike
// the build's grabs, a failure is returned as an error and the image is not resized.
Result<RgbaImage> grab_monitor_tile(const MonitorTile& tile, std::vector<std::uint8_t> buffer) {
  auto found = tile_display_now(tile);
  if (!found) return found.error();
  return capture_display_rgba(*found, std::move(buffer));
}

ordered_json monitor_picker_init_json(const MonitorPickerSession& session) {
  ordered_json monitors = ordered_json::array();
  for (const MonitorTile& t : session.tiles) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, which
    // is how the nested bounds take shape; ordered_json keeps the keys in this order.
    monitors.push_back({{"label", t.label},
                        {"previewDataUrl", t.preview_data_url},
                        {"bounds",
                         {{"x", t.rect.left},
                          {"y", t.rect.top},
                          {"width", std::int64_t{t.rect.right} - t.rect.left},
                          {"height", std::int64_t{t.rect.bottom} - t.rect.top}}}});
  }
  ordered_json init{
      {"monitors", std::move(monitors)},
      {"strings",
       {{"title", session.strings.title},
        {"save", session.strings.save},
        {"cancel", session.strings.cancel},
        {"hint", session.strings.hint}}},
      {"lang", session.lang},
      {"virtualOrigin", {{"x", session.origin_x}, {"y", session.origin_y}}},
      {"virtualSize", {{"width", session.width}, {"height", session.height}}},
      {"ready", true},
  };
  // Both desktop keys are left out when unset, not written as null; build_monitor_picker_session
  // sets the path only.
  if (session.desktop_image_path) init["virtualDesktopImagePath"] = *session.desktop_image_path;
  if (session.desktop_data_url) init["virtualDesktopDataUrl"] = *session.desktop_data_url;
  return init;
}

}  // namespace pixtrove
