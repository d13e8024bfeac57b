/*
 * Gives pages control of screen recording and the dashcam, and lists the displays to record. The
 * start commands look at the shared video session and the sign-in gate before they call the
 * recording services. The two display commands work from the same sorted list and answer failures
 * as ok false with a code, whereas a failed start or snapshot is returned as an error.
 * Registration also wires the hotkey tasks and hooks that reach the same services without a page.
 */
#include <nlohmann/json.hpp>

#include <cmath>

#include "app/command_registry.h"
#include "services/dashcam/dashcam_session.h"
#include "services/capture/display_preview.h"
#include "services/account/oauth_client.h"
#include "services/settings/settings_side_effects.h"
#include "services/settings/shortcut_service.h"
#include "services/screen_recording/video_recording.h"
#include "state/app_state.h"
#include "windows/region_overlay_window.h"

namespace pixtrove {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<ordered_json> video_recording_session_active(const CommandContext&, const json&) {
  // The service hands over JSON text; parsing it into ordered_json keeps its keys in their order,
  // which plain json would sort by name.
  return ordered_json::parse(video_recording_session_json());
}

// Starts, or stops the running standard recording. A start passes the sign-in gate.
Result<json> video_start_standard_recording(const CommandContext&, const json&) {
  const bool active = app_state().video_session.read([](const VideoSessionState& v) { return v.active; });
  // The gate is asked only when no session is active, so a stop works without it. A refused gate
  // answers null, which a page cannot tell from success.
  if (!active && !ensure_capture_session()) return json(nullptr);
  if (Status done = toggle_standard_recording(); !done) return done.error();
  return json(nullptr);
}

// A dashcam start passes the sign-in gate, as every recording does.
Result<json> video_start_dashcam_from_settings(const CommandContext&, const json&) {
  const bool active = app_state().video_session.read([](const VideoSessionState& v) { return v.active; });
  // This is no toggle: an active session, whatever its kind, makes the command do nothing, and the
  // gate is then not asked. That case, a refused gate and a successful start all answer null.
  if (active || !ensure_capture_session()) return json(nullptr);
  if (Status done = start_dashcam_from_settings(); !done) return done.error();
  return json(nullptr);
}

Result<json> video_stop_dashcam_recording(const CommandContext&, const json&) {
  stop_dashcam_recording();
  return json(nullptr);
}

Result<ordered_json> video_dashcam_cache_stats(const CommandContext&, const json&) {
  const DashcamCacheStats stats = dashcam_cache_stats();
  return ordered_json{{"ok", true},
                      {"recordingActive", stats.recording_active},
                      {"bytesApprox", stats.bytes_approx},
                      {"chunkCount", stats.chunk_count}};
}

Result<json> video_dashcam_cache_clear(const CommandContext&, const json&) {
  clear_dashcam_cache();
  return json(nullptr);
}

// Answers once the clip is saved; null also when no dashcam runs.
Result<json> video_dashcam_snapshot(const CommandContext&, const json&) {
  if (Status saved = save_dashcam_snapshot(); !saved) return saved.error();
  return json(nullptr);
}

// The recording settings' display choice.

Result<std::vector<PreviewDisplay>> sorted_preview_displays() {
  // An error from the listing is passed on with its detail; both callers reduce it to the code
  // "unknown".
  auto displays = list_preview_displays(monitor_scale_factor);
  if (!displays) return displays.error();
  sort_preview_displays(*displays);
  return displays;
}

// Builds a normal value rather than an AppError, so the page receives a code to act on instead of
// display text.
ordered_json display_failure(const char* code) { return {{"ok", false}, {"error", code}}; }

Result<ordered_json> video_list_displays_meta(const CommandContext&, const json&) {
  auto displays = sorted_preview_displays();
  if (!displays) return display_failure("unknown");
  if (displays->empty()) return display_failure("no_displays");
  // The first display in sorted order is the fallback when none is flagged as primary; the empty
  // check above is what makes front() valid. If several were flagged, the first one would win.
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
    // index counts from 1 in sorted order, so the first of two displays gets 1 and the second 2.
    // JSON has no NaN or infinity, so a scale factor that is not finite is sent as null.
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
    // The reference lets each image URL be moved into the answer instead of copied. The id ties a
    // thumbnail to its entry in the other command's list.
    for (auto& [id, url] : capture_display_thumbnails(*displays, grabbable_display_count())) {
      list.push_back({{"id", id}, {"thumbnailDataUrl", std::move(url)}});
    }
  } catch (...) {
    // An exception part way through drops the thumbnails gathered so far; the page gets either the
    // full answer or a failure, not a partial list.
    return display_failure("unknown");
  }
  return ordered_json{{"ok", true}, {"thumbnails", std::move(list)}};
}

}  // namespace

void register_video_commands() {
  // The wrapper has to match the handler's return type: OrderedCommandHandler for ordered_json,
  // CommandHandler for plain json.
  register_command_handler("video_recording_session_active", OrderedCommandHandler(video_recording_session_active));
  register_command_handler("video_start_standard_recording", CommandHandler(video_start_standard_recording));
  set_hotkey_task("recordVideo", record_video_hotkey_task);
  register_command_handler("video_start_dashcam_from_settings", CommandHandler(video_start_dashcam_from_settings));
  register_command_handler("video_stop_dashcam_recording", CommandHandler(video_stop_dashcam_recording));
  register_command_handler("video_dashcam_cache_stats", OrderedCommandHandler(video_dashcam_cache_stats));
  register_command_handler("video_dashcam_cache_clear", CommandHandler(video_dashcam_cache_clear));
  register_command_handler("video_dashcam_snapshot", CommandHandler(video_dashcam_snapshot));
  // These hooks hold the service functions themselves, not the page handlers, so a change to the
  // checks in the handlers above does not reach this path.
  set_dashcam_hooks({start_dashcam_from_settings, save_dashcam_snapshot});
  install_settings_hook(SettingsHook::StopDashcamRecording, stop_dashcam_recording);
  set_hotkey_task("recordVideoEvidence", video_evidence_hotkey_task);
  register_command_handler("video_list_displays_meta", OrderedCommandHandler(video_list_displays_meta));
  register_command_handler("video_list_display_thumbnails", OrderedCommandHandler(video_list_display_thumbnails));
}

}  // namespace pixtrove
