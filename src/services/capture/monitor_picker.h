#pragma once
// The monitor picker's session: one card per monitor (label, JPEG preview,
// rectangle, display index), the frozen desktop as a JPEG file for the page's
// background, and the page's texts in the user's language.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "services/capture/display_grab.h"

namespace pixtrove {

inline constexpr const char* kMonitorPickerImageName = "monitor-picker-preview.jpg";
inline constexpr std::uint32_t kPickerPreviewLongSide = 1280;
inline constexpr int kPickerPreviewQuality = 90;
inline constexpr std::uint32_t kPickerDesktopLongSide = 8192;
inline constexpr int kPickerDesktopQuality = 88;

enum class PickerLanguage { English, German, French, Dutch };

struct PickerStrings {
  std::string title, save, cancel, hint;
};

struct MonitorTile {
  std::string label;
  std::string preview_data_url;  // empty when there is none
  MonitorRect rect;
  // The display a save grabs; none when no display matched the monitor (a save
  // of such a card fails rather than capture another display).
  std::optional<std::size_t> display_index;
};

struct MonitorPickerSession {
  std::vector<MonitorTile> tiles;  // never empty
  std::optional<std::string> desktop_image_path;
  std::optional<std::string> desktop_data_url;  // never filled here
  PickerStrings strings;
  std::string lang;  // the language of `strings`
  std::int32_t origin_x = 0, origin_y = 0;
  std::uint32_t width = 1, height = 1;
};

// The picker's texts for an interface language ("de", "en", ...); English for one it has none of.
PickerLanguage picker_language(std::string_view language);
PickerStrings picker_strings(PickerLanguage language);
std::string picker_tile_label(PickerLanguage language, std::size_t number);

// Grabs every monitor (one thread each), builds the cards and writes the desktop
// JPEG to `preview_path`. The grabs' memory is kept for the next build: fresh
// memory is slower to fill than the screen is to grab. Capture errors: "No displays found", "No display previews
// could be captured", or a grab thread that could not run.
// `language_code`: the interface language (`interface_locale`), for the page's texts.
Result<MonitorPickerSession> build_monitor_picker_session(std::string_view language_code,
                                                          const std::filesystem::path& preview_path);

// One display for one card: 1 × 1 transparent when the index is out of range or
// the grab fails (logged), resized to the expected size when it differs.
// `buffer`, when it has the display's size, takes the pixels.
RgbaImage capture_output_image(std::size_t display_index, std::size_t display_count, std::uint32_t expected_width,
                               std::uint32_t expected_height, std::vector<std::uint8_t> buffer = {});

// The full-size grab of a card's display for its save. The display must still have
// the card's rectangle (found by rectangle when the list changed); a monitor that
// went away fails with "Display {index} not found".
// `buffer`, when it has the monitor's size, takes the pixels.
Result<RgbaImage> grab_monitor_tile(const MonitorTile& tile, std::vector<std::uint8_t> buffer = {});

// A buffer of the tile's full-size grab (none for an impossible size), taken ahead
// of the grab so the grab itself does not wait for fresh memory.
std::vector<std::uint8_t> monitor_tile_buffer(const MonitorTile& tile);

// The picker's grab memory: a kept buffer of this size, else a fresh one; and a
// buffer handed back once its image is no longer needed (a few are kept).
std::vector<std::uint8_t> take_monitor_buffer(std::size_t size);
void keep_monitor_buffer(std::vector<std::uint8_t> buffer);
// The picker has closed: unless a display is grabbed again within the rest, its kept
// buffers and the grab's shared memory go then.
void release_monitor_picker_memory_after_rest(std::chrono::milliseconds rest = kCaptureMemoryRest);

// The page's initial data (keys in the page's order).
nlohmann::ordered_json monitor_picker_init_json(const MonitorPickerSession& session);

}  // namespace pixtrove
