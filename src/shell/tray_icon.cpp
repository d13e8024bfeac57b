#include "shell/tray_icon.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <map>
#include <memory>

namespace pixtrove::shell {
namespace {

struct TrayEntry {
  std::unique_ptr<QSystemTrayIcon> icon;
  std::unique_ptr<QMenu> menu;
};

std::map<std::string, TrayEntry>& icons() {
  static std::map<std::string, TrayEntry> map;
  return map;
}

// A tray entry without an image is invisible, so without a window icon we draw one.
QIcon tray_image() {
  QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) return icon;
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor("#7c5cff"));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(2, 2, 28, 28), 7, 7);
  painter.setBrush(QColor("#0a0a0a"));
  painter.drawEllipse(QPointF(16, 16), 6, 6);
  return QIcon(pixmap);
}

}  // namespace

bool system_tray_available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

Status create_tray_icon(const TrayIconSpec& spec) {
  if (!system_tray_available()) return AppError::framework("no system tray is available on this desktop");
  TrayEntry entry;
  entry.menu = std::make_unique<QMenu>();
  for (const auto& item : spec.menu) {
    QAction* action = entry.menu->addAction(QString::fromStdString(item.text));
    action->setEnabled(item.enabled);
    QObject::connect(action, &QAction::triggered, [handler = spec.on_menu, id = item.id] {
      if (handler) handler(id);
    });
  }
  entry.icon = std::make_unique<QSystemTrayIcon>(tray_image());
  // The menu opens on the context (right) button only; Qt never opens it on a left click.
  entry.icon->setContextMenu(entry.menu.get());
  QObject::connect(entry.icon.get(), &QSystemTrayIcon::activated,
                   [handler = spec.on_double_click](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::DoubleClick && handler) handler();
                   });
  entry.icon->show();
  icons()[spec.id] = std::move(entry);
  return Status::success();
}

bool tray_icon_exists(const std::string& id) { return icons().count(id) != 0; }

void remove_tray_icon(const std::string& id) {
  auto it = icons().find(id);
  if (it == icons().end()) return;
  it->second.icon->hide();
  icons().erase(it);
}

}  // namespace pixtrove::shell
