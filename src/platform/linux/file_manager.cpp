#include "platform/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include "platform/child_environment.h"

namespace pixtrove::platform {
namespace {

bool show_items_over_dbus(const QUrl& file) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

// The desktop's own opener for a folder. Not QDesktopServices or $BROWSER: a web
// browser is not a file manager.
bool open_folder(const std::filesystem::path& folder) {
  const QString opener = QStandardPaths::findExecutable("xdg-open");
  if (opener.isEmpty()) return false;
  return start_detached_program(opener, {QUrl::fromLocalFile(QString::fromStdString(folder.string()))
                                             .toString(QUrl::FullyEncoded)});
}

}  // namespace

bool reveal_in_file_manager(const std::filesystem::path& file) {
  if (show_items_over_dbus(QUrl::fromLocalFile(QString::fromStdString(file.string())))) return true;
  return open_folder(file.parent_path());
}

}  // namespace pixtrove::platform
