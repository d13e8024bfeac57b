#pragma once
// The last way of the capture sounds: a 1×1 hidden window whose page plays the
// sound from a private temporary file and closes itself.
#include <memory>
#include <string>
#include <string_view>

namespace pixtrove {

// "capture-sound-shutter" when the caller waited, else "capture-sound-completion".
std::string capture_sound_window_label(bool wait);

// The asset address of a local file: every byte but ASCII letters and digits
// percent-encoded.
std::string asset_url_for_path(std::string_view path);

// Writes the sound to its temporary file, allows it in the asset scope and opens
// the window (closing an earlier one of the same label first). Runs on a task
// thread; never waits for the sound.
void play_sound_in_webview(std::shared_ptr<const std::string> bytes, std::string file_name, bool wait);

// Installs play_sound_in_webview as the capture sounds' last way.
void install_sound_webview_player();

}  // namespace pixtrove
