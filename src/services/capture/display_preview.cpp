/*
 * Builds the list of displays offered for recording and renders a JPEG thumbnail of each.
 * list_preview_displays ties each monitor rectangle to the index that a later grab uses. The
 * thumbnail functions pass that index to capture_display_rgba, which queries the displays afresh,
 * so an index is good only while the display list stays the same. A failed grab yields an empty
 * string rather than an error.
 */
#include "services/capture/display_preview.h"

#include <algorithm>
#include <thread>

#include "core/logging.h"
#include "services/capture/display_grab.h"
#include "services/capture/image_scale.h"

namespace pixtrove {
namespace {

constexpr std::string_view kTarget = "pixtrove::services::display_preview";

std::optional<std::size_t> first_free(const std::vector<platform::Display>& outputs, std::vector<bool>& taken,
                                      const auto& fits) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!taken[i] && fits(outputs[i])) {
      taken[i] = true;
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t preview_display_id(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  // The recording finds its display by the same id.
  return display_identifier(left, top, std::uint32_t(width), std::uint32_t(height));
}

Result<std::vector<PreviewDisplay>> list_preview_displays(const ScaleFactorOf& scale_of) {
  auto listed = display_backend().displays();
  if (!listed) return listed.error();
  // Outputs with an empty rectangle are no candidates.
  std::vector<platform::Display> outputs;
  // Maps a position in the filtered list back to the query's: if display 1 of 0, 1 and 2 is empty,
  // this holds {0, 2}, and a match at position 1 gives index 2.
  std::vector<std::size_t> output_index;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    if ((*listed)[i].width >= 1 && (*listed)[i].height >= 1) {
      outputs.push_back((*listed)[i]);
      output_index.push_back(i);
    }
  }
  std::vector<bool> taken(outputs.size(), false);
  std::vector<PreviewDisplay> displays;
  for (const platform::Display& m : *listed) {
    if (m.width < 1 || m.height < 1) continue;
    // Taking each output only once gives mirrored displays with the same rectangle separate
    // indexes.
    auto match = first_free(outputs, taken, [&](const platform::Display& o) {
      return o.x == m.x && o.y == m.y && o.width == m.width && o.height == m.height;
    });
    if (!match) {
      match = first_free(outputs, taken,
                         [&](const platform::Display& o) { return o.width == m.width && o.height == m.height; });
    }
    PreviewDisplay d;
    d.left = m.x;
    d.top = m.y;
    d.width = std::int32_t(m.width);
    d.height = std::int32_t(m.height);
    d.id = preview_display_id(d.left, d.top, d.width, d.height);
    d.scale_factor = scale_of ? scale_of(m.x, m.y) : 1.0;
    d.dxgi_index = match ? output_index[*match] : 0;
    d.primary = m.primary;
    displays.push_back(d);
  }
  return displays;
}

void sort_preview_displays(std::vector<PreviewDisplay>& displays) {
  std::stable_sort(displays.begin(), displays.end(), [](const PreviewDisplay& a, const PreviewDisplay& b) {
    if (a.left != b.left) return a.left < b.left;
    if (a.top != b.top) return a.top < b.top;
    return a.id < b.id;
  });
}

std::size_t grabbable_display_count() {
  auto listed = display_backend().displays();
  // Displays with an empty rectangle count too, since dxgi_index refers to the unfiltered list.
  return listed ? listed->size() : 0;
}

std::string display_thumbnail_data_url(std::size_t dxgi_index, std::size_t display_count) {
  if (dxgi_index >= display_count) return {};
  auto image = capture_display_rgba(dxgi_index);
  // Asked for after a failed capture as well; a newer grab makes this release lapse, and the call
  // that follows that grab schedules another.
  release_grab_memory_after_rest();
  if (!image) {
    log::warn(kTarget, "display preview: capture of display {} failed: {}", dxgi_index, image.error().message());
    return {};
  }
  return jpeg_preview_data_url(*image, kDisplayThumbnailLongSide, kDisplayThumbnailQuality);
}

std::vector<std::pair<std::uint64_t, std::string>> capture_display_thumbnails(
    const std::vector<PreviewDisplay>& displays, std::size_t display_count) {
  std::vector<std::pair<std::uint64_t, std::string>> thumbnails;
  if (displays.size() == 1) {
    thumbnails.emplace_back(displays.front().id, display_thumbnail_data_url(displays.front().dxgi_index, display_count));
    return thumbnails;
  }
  // Each thread writes only its own slot, so no lock is needed. An unset slot means the thread
  // failed to start or threw, and is dropped; an empty string means a failed grab, and stays
  // paired with its id.
  std::vector<std::optional<std::string>> results(displays.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    try {
      // The lambda refers to locals, so the threads must be joined before this function returns.
      // With the X11 backend the grabs take turns on its mutex, while JPEG encoding can overlap.
      threads.emplace_back([&, i] {
        try {
          results[i] = display_thumbnail_data_url(displays[i].dxgi_index, display_count);
        } catch (...) {
          // An entry that ends abnormally is left out; the others stay.
        }
      });
    } catch (const std::exception& e) {
      // Letting this exception escape would destroy joinable threads, which ends the program.
      log::warn(kTarget, "display preview: cannot start a thumbnail thread: {}", e.what());
    }
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (results[i]) thumbnails.emplace_back(displays[i].id, std::move(*results[i]));
  }
  return thumbnails;
}

}  // namespace pixtrove
