#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

#include "app/window_events.h"
#include "core/logging.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib";
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number into this pipe; the event loop reads
// it, so the quit itself never runs inside a signal handler.
int g_pipe[2] = {-1, -1};

void on_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds a quit request.
  [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void on_readable() {
  unsigned char bytes[16];
  const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
  if (n <= 0) return;
  static bool quitting = false;
  if (quitting) return;
  quitting = true;
  log::info(kTarget, "Received signal {}, quitting", static_cast<int>(bytes[0]));
  quit_app(0);
}

}  // namespace

void install_quit_signals() {
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::warn(kTarget, "Quit signals not handled: pipe failed (errno {})", errno);
    return;
  }
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [] { on_readable(); });

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : kQuitSignals) {
    sigaction(number, &action, nullptr);
  }
}

}  // namespace pixtrove
