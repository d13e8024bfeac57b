#include "app/run.h"

#include <QApplication>
#include <QTimer>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/command_registry.h"
#include "app/dialog_texts.h"
#include "app/dispatcher.h"
#include "app/quit_signals.h"
#include "app/setup.h"
#include "app/single_instance_plugin.h"
#include "app/startup_reveal.h"
#include "config/app_context.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/stack_thread.h"
#include "platform/child_environment.h"
#include "platform/detached_process.h"
#include "services/account/session_store.h"
#include "services/capture/capture_sound.h"
#include "services/updates/update_install.h"
#include "shell/engine_switches.h"
#include "shell/invoke.h"
#include "shell/page_bridge.h"
#include "shell/plugins.h"
#include "shell/qt_messages.h"
#include "shell/url_schemes.h"
#include "shell/web_window.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

// The web engine serves the main page's files on the main thread, so the set-up
// waits until the page first calls in (or a second start knocks): the page loads
// meanwhile instead of queueing behind it. The fallback covers a page that never calls.
constexpr int kSetupFallbackMs = 1000;
// How long the quit waits for the capture sounds still playing to stop. A PulseAudio
// stream sees the stop once the server takes its next piece, which an idle sink may
// do only with its next two-second block.
constexpr std::chrono::milliseconds kCaptureSoundStopWait{3000};

void install_hooks() {
  // Armed before anything that can wait, so a stalled start still shows the window.
  arm_startup_reveal_fallback();
  shell::set_before_page_call(ensure_setup);
  register_all_command_groups();
  shell::install_page_bridge(dispatch_command);
  install_dialog_button_texts();
}

// Steps after the logger, up to the end of the event loop. Every Qt object,
// the web profile included, is gone when this returns.
int run_application(int argc, char** argv) {
  shell::route_qt_messages_to_log();
  shell::register_url_schemes();
  const std::vector<platform::UsersValue> users_values = shell::apply_engine_switches();
  QApplication app(argc, argv);
  shell::drop_application_only_switches();
  platform::settle_child_environment(users_values);
  app.setQuitOnLastWindowClosed(false);
  runtime::start();

  install_single_instance_plugin();
  shell::plugin_registry().init_all();
  // Only now is this the one running instance. The stored session's key is slow to
  // derive on purpose: a worker makes it while the windows are made, not the set-up
  // that the page's first call waits for.
  runtime::spawn(begin_session_key_preparation());

  register_app_state(std::make_unique<AppState>());

  install_hooks();

  config::install_app_context(build_config_record_on_stack_thread<config::AppContext>(
      [] { return config::build_app_context(config::packed_asset_table()); }));
  for (const config::WindowDefinition& w : config::app_context().config.app.windows) {
    if (w.create) shell::create_window(w);
  }
  if (!shell::find_window("main")) {
    log::fatal_exit("error while running Pixtrove: the configuration record has no window \"main\"");
  }
  install_quit_signals();
  // Counted from here: making the windows alone can take most of a second on a busy machine.
  QTimer::singleShot(kSetupFallbackMs, [] { ensure_setup(); });

  const int status = app.exec();
  // Stopped first, so a task that waits for a sound is let go before the workers are.
  const bool sounds_ended = stop_capture_sounds(kCaptureSoundStopWait);
  runtime::shutdown();
  if (!sounds_ended) {
    // A sound still plays on its own thread: the process ends without the teardown it may still use.
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

// A program that an update's install started waits for the one it replaces to end:
// that one holds the shortcuts' key grabs, the tray and the debugging port until it
// is gone, and a start that raced it would go without them.
void wait_for_replaced_program() {
  const char* value = std::getenv(kReplacedProgramVariable);
  if (value == nullptr) return;
  const long pid = std::strtol(value, nullptr, 10);
  // Not handed on to this program's own children.
  ::unsetenv(kReplacedProgramVariable);
  if (pid > 1 && pid != ::getpid()) platform::wait_for_process_end(static_cast<int>(pid), std::chrono::seconds(15));
}

}  // namespace

int run(int argc, char** argv) {
  wait_for_replaced_program();
  // Answers of megabytes (the history listing, page files) pass through several
  // threads' heaps; a fixed threshold keeps such blocks mapped on their own, so
  // they go back to the system when freed instead of staying with the heap that
  // last held them (glibc would raise its threshold after the first free).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  log::init_from_env();
  const int status = run_application(argc, argv);
  std::fflush(stderr);
  // Worker threads still blocked in I/O must not run into static destruction,
  // so the process ends here rather than by returning from main.
  std::_Exit(status);
}

}  // namespace pixtrove
