#include "platform/known_folders.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>

namespace pixtrove::platform {

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  QStandardPaths::StandardLocation location = QStandardPaths::PicturesLocation;
  switch (folder) {
    case KnownFolder::Pictures: location = QStandardPaths::PicturesLocation; break;
    case KnownFolder::Videos: location = QStandardPaths::MoviesLocation; break;
    case KnownFolder::Documents: location = QStandardPaths::DocumentsLocation; break;
  }
  // Reads $XDG_CONFIG_HOME/user-dirs.dirs on every call, so a changed folder counts at once.
  const QString path = QStandardPaths::writableLocation(location);
  if (path.isEmpty()) return std::nullopt;
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

}  // namespace pixtrove::platform
