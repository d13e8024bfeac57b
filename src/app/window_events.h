#pragma once
// The shell's reactions to the main window and to the end of the process: bounds
// saved after the user stops moving or resizing, close to tray or quit, a session
// refresh on focus, and the shutdown work on every exit request.
#include <chrono>
#include <cstdint>
#include <optional>

#include "model/app_settings.h"
#include "shell/window_ops.h"

namespace pixtrove {

inline constexpr std::chrono::milliseconds kBoundsSaveQuiet{450};
inline constexpr std::chrono::milliseconds kShutdownWait{300};

// Watches window "main" and the application's exit. Main thread, once.
void install_lifecycle_hooks();

// The hook for one event of window "main"; true when a close is prevented.
bool on_main_window_event(const shell::WindowEvent& event);

// Whether closing the main window hides it instead of quitting.
bool close_hides_to_tray(const GeneralSettings& general, bool tray_shown);

// Stores the main window's outer bounds in the settings and saves the file.
// Any thread; the file is written by a detached task.
void save_main_window_bounds();
// Counts a move or resize and saves once the window has been quiet for 450 ms.
void schedule_bounds_save();

// Finishes and saves a running standard recording (waiting at most 30 s, or
// PIXTROVE_TEST_QUIT_RECORDING_WAIT_MS; past that its work folder stays for the
// next start), ends a running dashcam as its switch does, unregisters every global
// shortcut, clears the presence and waits 300 ms. Safe to run more than once. Not
// on the main thread: the recording's save needs it.
void shutdown_cleanup();
// Every user's quit (tray, signal, closing the window): shutdown_cleanup beside the
// event loop, then the exit with this code. Later calls do nothing.
void quit_app(int code);
// Asks the event loop to end with this code; the exit road runs the shutdown
// work once more.
void request_app_exit(int code);

// Tells the main page the window's maximised state, once per change.
void announce_maximized(bool maximized);

}  // namespace pixtrove
