#include "windows/capture_sound_window.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/logging.h"
#include "core/runtime.h"
#include "platform/atomic_file.h"
#include "services/capture/capture_sound.h"
#include "shell/scopes.h"
#include "shell/web_window.h"
#include "windows/transient_window.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "pixtrove_client_lib::windows::capture_sound_window";

// One private folder per run for the sound files: made with mkdtemp (0700) in the
// temporary folder, so the fixed file names inside it cannot be raced by others.
std::optional<fs::path> sound_folder() {
  static std::mutex mutex;
  static std::optional<fs::path> folder;
  std::lock_guard lock(mutex);
  if (folder) return folder;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp && *tmp == '/' ? std::string(tmp) : std::string("/tmp")) + "/pixtrove-sounds-XXXXXX";
  if (!mkdtemp(pattern.data())) return std::nullopt;
  folder = fs::path(pattern);
  return folder;
}

config::WindowDefinition sound_window_definition(const std::string& label) {
  config::WindowDefinition d;
  d.label = label;
  d.url = "src/sound-playback.html";
  d.title = "";
  d.width = 1;
  d.height = 1;
  d.decorations = false;
  d.resizable = false;
  d.always_on_top = true;
  d.focus = false;
  d.skip_taskbar = true;
  d.visible = false;
  return d;
}

}  // namespace

std::string capture_sound_window_label(bool wait) {
  return std::string("capture-sound-") + (wait ? "shutter" : "completion");
}

std::string asset_url_for_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "asset://localhost/";
  for (unsigned char c : path) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      url += char(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

void play_sound_in_webview(std::shared_ptr<const std::string> bytes, std::string file_name, bool wait) {
  if (!bytes || bytes->empty()) return;
  const std::string label = capture_sound_window_label(wait);
  runtime::run_on_main_and_wait([&] { (void)close_transient_window(label); });

  const auto folder = sound_folder();
  const fs::path file = folder ? *folder / ("pixtrove-" + file_name) : fs::path();
  if (!folder || !platform::write_file_atomically(file, *bytes)) {
    log::warn(kTarget, "Capture sound temp write failed for {}", file_name);
    return;
  }
  (void)shell::asset_scope().allow({shell::ScopeEntry::Kind::File, file});
  const nlohmann::json url = asset_url_for_path(file.string());
  const std::string script = "window.__PIXTROVE_SOUND_SRC__ = " + url.dump() + ";";

  runtime::run_on_main_and_wait([&] {
    shell::WebWindow* window =
        create_transient_window(sound_window_definition(label), {{"capture-sound-src", script}});
    if (!window) {
      log::warn(kTarget, "Failed to play capture sound {}: {}", file_name, "the window could not be created");
      return;
    }
    window->show();
  });
}

void install_sound_webview_player() {
  set_sound_webview_player([](std::shared_ptr<const std::string> bytes, std::string name, bool wait) {
    runtime::spawn([bytes = std::move(bytes), name = std::move(name), wait]() mutable {
      play_sound_in_webview(std::move(bytes), std::move(name), wait);
    });
  });
}

}  // namespace pixtrove
