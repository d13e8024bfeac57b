#include "platform/system_browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/child_environment.h"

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

// Started as our child, standard output to the null device and standard error
// shared with ours (the opener's complaint lands in the app's output). The child's
// process id, or -1.
pid_t spawn_opener(const OpenerCommand& command) {
  const QString path = executable_path(command.program);
  if (path.isEmpty()) return -1;
  std::vector<std::string> words{QFile::encodeName(path).toStdString()};
  for (const QString& a : command.args) words.push_back(a.toLocal8Bit().toStdString());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), child_environ());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string failure_reason(const QString& program, int status) {
  const std::string name = QFile::encodeName(program).toStdString();
  if (WIFSIGNALED(status)) return name + " was ended by signal " + std::to_string(WTERMSIG(status));
  return name + " exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

bool open_with_system(const QUrl& url) {
  if (const auto command = opener_command(url)) return start_detached_program(command->program, command->args);
  return QDesktopServices::openUrl(url);
}

bool open_with_system_watched(const QUrl& url, std::function<void(const std::string&)> on_failure) {
  const auto command = opener_command(url);
  if (!command) return false;
  const pid_t pid = spawn_opener(*command);
  if (pid < 0) return false;
  // The opener may run the browser in the foreground for as long as it is open, so
  // the wait has a thread of its own rather than one that quick work needs.
  std::thread([pid, program = command->program, on_failure = std::move(on_failure)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return;
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && on_failure) on_failure(failure_reason(program, status));
  }).detach();
  return true;
}

}  // namespace pixtrove::platform
