#include "platform/system_browser.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStringList>

#include <cstdlib>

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
  return QProcess::startDetached(program, words);
}

}  // namespace

bool open_with_system(const QUrl& url) {
  const char* browser = std::getenv("BROWSER");
  if (browser != nullptr && *browser != '\0') return open_with_browser_variable(QString::fromLocal8Bit(browser), url);
  return QDesktopServices::openUrl(url);
}

}  // namespace pixtrove::platform
