#include <nlohmann/json.hpp>

#include <cmath>

#include "app/command_registry.h"
#include "services/display_preview.h"
#include "services/oauth_client.h"
#include "services/shortcut_service.h"
#include "services/video_recording.h"
#include "state/app_state.h"
#include "windows/region_overlay_window.h"

namespace pixtrove {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<ordered_json> video_recording_session_active(const CommandContext&, const json&) {
  return ordered_json::parse(video_recording_session_json());
}

// Starts, or stops the running standard recording. A start passes the sign-in gate.
Result<json> video_start_standard_recording(const CommandContext&, const json&) {
  const bool active = app_state().video_session.read([](const VideoSessionState& v) { return v.active; });
  if (!active && !ensure_capture_session()) return json(nullptr);
  if (Status done = toggle_standard_recording(); !done) return done.error();
  return json(nullptr);
}

// The recording settings' display choice.

Result<std::vector<PreviewDisplay>> sorted_preview_displays() {
  auto displays = list_preview_displays(monitor_scale_factor);
  if (!displays) return displays.error();
  sort_preview_displays(*displays);
  return displays;
}

ordered_json display_failure(const char* code) { return {{"ok", false}, {"error", code}}; }

Result<ordered_json> video_list_displays_meta(const CommandContext&, const json&) {
  auto displays = sorted_preview_displays();
  if (!displays) return display_failure("unknown");
  if (displays->empty()) return display_failure("no_displays");
  std::uint64_t primary = displays->front().id;
  for (const PreviewDisplay& d : *displays) {
    if (d.primary) {
      primary = d.id;
      break;
    }
  }
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < displays->size(); ++i) {
    const PreviewDisplay& d = (*displays)[i];
    list.push_back({{"id", d.id},
                    {"primary", d.primary},
                    {"bounds", {{"x", d.left}, {"y", d.top}, {"width", d.width}, {"height", d.height}}},
                    {"scaleFactor", std::isfinite(d.scale_factor) ? ordered_json(d.scale_factor) : ordered_json()},
                    {"index", i + 1}});
  }
  return ordered_json{{"ok", true}, {"primaryDisplayId", primary}, {"displays", std::move(list)}};
}

Result<ordered_json> video_list_display_thumbnails(const CommandContext&, const json&) {
  auto displays = sorted_preview_displays();
  if (!displays) return display_failure("unknown");
  if (displays->empty()) return display_failure("no_displays");
  ordered_json list = ordered_json::array();
  try {
    for (auto& [id, url] : capture_display_thumbnails(*displays, grabbable_display_count())) {
      list.push_back({{"id", id}, {"thumbnailDataUrl", std::move(url)}});
    }
  } catch (...) {
    return display_failure("unknown");
  }
  return ordered_json{{"ok", true}, {"thumbnails", std::move(list)}};
}

}  // namespace

void register_video_commands() {
  register_command_handler("video_recording_session_active", OrderedCommandHandler(video_recording_session_active));
  register_command_handler("video_start_standard_recording", CommandHandler(video_start_standard_recording));
  set_hotkey_task("recordVideo", record_video_hotkey_task);
  set_hotkey_task("recordVideoEvidence", video_evidence_hotkey_task);
  register_command_handler("video_list_displays_meta", OrderedCommandHandler(video_list_displays_meta));
  register_command_handler("video_list_display_thumbnails", OrderedCommandHandler(video_list_display_thumbnails));
}

}  // namespace pixtrove
