#include "platform/system_browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child_environment.h"
#include "platform/detached_process.h"

namespace pixtrove::platform {
namespace {

struct OpenerCommand {
  QString program;
  QStringList args;
};

// The first entry of a colon-separated $BROWSER list, "%s" standing for the address.
std::optional<OpenerCommand> browser_variable_command(const QString& value, const QUrl& url) {
  const QString first = value.split(':', Qt::SkipEmptyParts).value(0);
  QStringList words = QProcess::splitCommand(first);
  if (words.isEmpty()) return std::nullopt;
  const QString program = words.takeFirst();
  const QString address = url.toString(QUrl::FullyEncoded);
  bool substituted = false;
  for (QString& w : words) {
    if (w.contains("%s")) {
      w.replace("%s", address);
      substituted = true;
    }
  }
  if (!substituted) words.append(address);
  return OpenerCommand{program, words};
}

// $BROWSER, else the desktop's opener, which Qt would pick first too, started by us
// so that it gets the user's environment rather than the app's engine switches.
std::optional<OpenerCommand> opener_command(const QUrl& url) {
  const char* browser = std::getenv("BROWSER");
  if (browser != nullptr && *browser != '\0') return browser_variable_command(QString::fromLocal8Bit(browser), url);
  const QString opener = QStandardPaths::findExecutable("xdg-open");
  if (opener.isEmpty()) return std::nullopt;
  return OpenerCommand{opener, {url.toString(QUrl::FullyEncoded)}};
}

QString executable_path(const QString& program) {
  if (program.contains('/')) return program;
  return QStandardPaths::findExecutable(program);
}

// A burst of links (a page calling in a loop) must not start hundreds of openers:
// each is a process, and a browser started for each may be far heavier.
constexpr int kMaxOpenersAtOnce = 8;
// An opener still running after this has handed its address over (or runs the
// browser in the foreground) and no longer counts against the bound.
constexpr std::chrono::seconds kHandOverTime{10};

std::atomic<int> g_openers_starting{0};

bool take_opener_place() {
  int now = g_openers_starting.load();
  while (now < kMaxOpenersAtOnce) {
    if (g_openers_starting.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void give_back_opener_place() { g_openers_starting.fetch_sub(1); }

// Started as our child, standard input and output on the null device and standard
// error shared with ours (the opener's complaint lands in the app's output), none of
// our other descriptors handed on. The child's process id, or an error.
Result<pid_t> spawn_opener(const OpenerCommand& command) {
  const QString path = executable_path(command.program);
  if (path.isEmpty()) return AppError::io(QFile::encodeName(command.program).toStdString() + " was not found");
  std::vector<std::string> words{QFile::encodeName(path).toStdString()};
  for (const QString& a : command.args) words.push_back(a.toLocal8Bit().toStdString());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The opener starts with no signal blocked, whatever the spawning thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), child_environ());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return AppError::io(words[0] + ": " + std::strerror(rc));
  return pid;
}

std::string failure_reason(const QString& program, int status) {
  const std::string name = QFile::encodeName(program).toStdString();
  if (WIFSIGNALED(status)) return name + " was ended by signal " + std::to_string(WTERMSIG(status));
  return name + " exited with status " + std::to_string(WEXITSTATUS(status));
}

// Gives the opener's place back once it has ended or had its hand-over time, then
// reaps it. The opener may run the browser in the foreground for as long as it is
// open, so the wait has a thread of its own rather than one that quick work needs.
void watch_opener(pid_t pid, QString program, std::function<void(const std::string&)> on_failure) {
  auto watch = [pid, program = std::move(program), on_failure = std::move(on_failure)] {
    wait_for_process_end(pid, kHandOverTime);
    give_back_opener_place();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return;
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && on_failure) on_failure(failure_reason(program, status));
  };
  try {
    std::thread(std::move(watch)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the place is given back now and the opener is left to be
    // reaped by no one (a zombie until we exit) rather than hold this thread.
    give_back_opener_place();
  }
}

Status start_opener(const QUrl& url, std::function<void(const std::string&)> on_failure) {
  const auto command = opener_command(url);
  if (!command) return AppError::io("no opener for web addresses was found");
  if (!take_opener_place()) {
    return AppError::io(std::to_string(kMaxOpenersAtOnce) + " links are still being opened; try again in a moment");
  }
  auto pid = spawn_opener(*command);
  if (!pid) {
    give_back_opener_place();
    return pid.error();
  }
  watch_opener(*pid, command->program, std::move(on_failure));
  return Status::success();
}

// Qt's own opener, for a desktop with neither $BROWSER nor xdg-open; it belongs to
// the main thread.
bool open_with_qt(const QUrl& url) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  if (QThread::currentThread() == app->thread()) return QDesktopServices::openUrl(url);
  bool opened = false;
  QMetaObject::invokeMethod(app, [&] { return QDesktopServices::openUrl(url); }, Qt::BlockingQueuedConnection, &opened);
  return opened;
}

}  // namespace

Status open_with_system(const QUrl& url) {
  const bool have_opener = opener_command(url).has_value();
  if (!have_opener) {
    if (open_with_qt(url)) return Status::success();
    return AppError::io("no opener for web addresses was found");
  }
  return start_opener(url, {});
}

Status open_with_system_watched(const QUrl& url, std::function<void(const std::string&)> on_failure) {
  return start_opener(url, std::move(on_failure));
}

}  // namespace pixtrove::platform
