#include "platform/system_browser.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cstdlib>

#include "platform/child_environment.h"

namespace pixtrove::platform {
namespace {

// The first entry of a colon-separated $BROWSER list, "%s" standing for the address.
bool open_with_browser_variable(const QString& value, const QUrl& url) {
  const QString first = value.split(':', Qt::SkipEmptyParts).value(0);
  QStringList words = QProcess::splitCommand(first);
  if (words.isEmpty()) return false;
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
  return start_detached_program(program, words);
}

}  // namespace

bool open_with_system(const QUrl& url) {
  const char* browser = std::getenv("BROWSER");
  if (browser != nullptr && *browser != '\0') return open_with_browser_variable(QString::fromLocal8Bit(browser), url);
  // The desktop's opener, which Qt would pick first too, started by us so that it gets
  // the user's environment rather than the app's engine switches.
  const QString opener = QStandardPaths::findExecutable("xdg-open");
  if (!opener.isEmpty()) return start_detached_program(opener, {url.toString(QUrl::FullyEncoded)});
  return QDesktopServices::openUrl(url);
}

}  // namespace pixtrove::platform
