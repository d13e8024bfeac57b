#include "platform/launcher_progress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantMap>

#include <algorithm>

namespace pixtrove::platform {

// The launcher-entry signal: docks listen for it from any sender and match the
// entry by the application address.
bool set_launcher_progress(std::optional<double> fraction) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/pixtrove"),
                                                   QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                   QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), fraction ? std::clamp(*fraction, 0.0, 1.0) : 0.0);
  properties.insert(QStringLiteral("progress-visible"), fraction.has_value());
  update << QStringLiteral("application://") + QString::fromLatin1(kDesktopEntryId) << properties;
  return bus.send(update);
}

}  // namespace pixtrove::platform
