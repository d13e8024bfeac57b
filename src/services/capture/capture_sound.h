#pragma once
// The two capture sounds: the shutter when a capture has been saved, the completion
// chime right after it. Screenshots and saved recordings play them the same way:
// play_capture_sound(CaptureSoundKind::Shutter) waits for the shutter to end, then
// play_capture_sound(CaptureSoundKind::Completion) returns at once while it plays.
//
// A sound plays on a PulseAudio stream of its own (overlapping sounds each on theirs),
// else in a tiny hidden web window (installed by the windows layer). Nothing is
// reported to the caller, and with no sound server at all the call comes back at
// once. Sounds play on threads of their own, which stop_capture_sounds ends at quit.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/sound_output.h"

namespace pixtrove {

inline constexpr std::string_view kShutterSoundName = "CaptureSound.wav";
inline constexpr std::string_view kCompletionSoundName = "TaskCompletedSound.wav";

enum class CaptureSoundKind { Shutter, Completion };

// Shutter: waits until it has ended. Completion: returns at once.
void play_capture_sound(CaptureSoundKind kind);
// Any sound by file name; `wait` blocks until it has been heard: played out, or its
// own length and what the stream holds have passed (a sound server that tells the end
// late, or hangs, is not waited for longer). The two capture sounds come from the
// program itself.
void play_capture_sound(std::string_view file_name, bool wait);

// Quitting: every sound still playing is stopped and its thread joined, so none runs
// on into the program's teardown; sounds asked for later play nothing. False when one
// has not ended within `bound` (a sound server that hangs): it is left running, and
// the program must end without tearing down what it may still use.
bool stop_capture_sounds(std::chrono::milliseconds bound);

// The compiled-in bytes of one of the two capture sounds; empty for other names.
std::string_view builtin_capture_sound(std::string_view file_name);

// A WAV file's integer PCM: RIFF "WAVE" with a "fmt " and a "data" chunk. The
// sound's data points into `bytes`. Errors name what is wrong ("no fmt chunk",
// "zero channels", "data length 7 is not a whole number of 4-byte frames", ...).
Result<platform::PcmSound> decode_wav(std::string_view bytes);

// The last way: plays the bytes in a web window of its own ("shutter" when the
// caller waited, else "completion"). Runs as a task; never waits for the sound.
using SoundWebViewPlayer =
    std::function<void(std::shared_ptr<const std::string> bytes, std::string file_name, bool wait)>;
void set_sound_webview_player(SoundWebViewPlayer player);

// How a sound reaches the sound server, replaceable for tests. The default is the real one.
struct SoundWays {
  // A stream of its own for one sound; fails at once without a sound server.
  std::function<Result<std::unique_ptr<platform::PulseSoundStream>>(const platform::PcmSound&)> open_stream;
};
SoundWays default_sound_ways();
void set_sound_ways_for_test(SoundWays ways);
// Waits until every sound's thread has ended by itself; after stop_capture_sounds,
// sounds play again.
void join_capture_sounds_for_test();

}  // namespace pixtrove
