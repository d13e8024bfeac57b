/*
 * Shows tray icons with a context menu and keeps each one, with its menu and double-click handler,
 * in a table keyed by id. Creating an icon wires the menu actions and left double clicks to the
 * caller's handlers, while an application-wide event filter searches the same table to deliver the
 * other buttons' double clicks.
 */
#include "shell/tray_icon.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>

#include <map>
#include <memory>

#include "shell/app_icon.h"

namespace pixtrove::shell {
namespace {

struct TrayEntry {
  std::unique_ptr<QSystemTrayIcon> icon;
  std::unique_ptr<QMenu> menu;
  std::function<void()> on_double_click;
};

std::map<std::string, TrayEntry>& icons() {
  static std::map<std::string, TrayEntry> map;
  return map;
}

// Qt reports a double click on a tray entry for the left button only; the other
// buttons' double clicks reach the entry's own widget as plain mouse events.
class OtherButtonDoubleClicks : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The widget class is matched by name, and the event is passed on whatever happens here.
    if (event->type() != QEvent::MouseButtonDblClick || !watched->inherits("QSystemTrayIconSys")) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // The activated signal already reports left double clicks, so handling them here too would run
    // the handler twice.
    if (mouse->button() == Qt::LeftButton) return false;
    const QPoint at = mouse->globalPosition().toPoint();
    // The click's screen position tells which icon was hit. The handler runs inside this loop over
    // the table, so it must not remove an icon.
    for (const auto& [id, entry] : icons()) {
      if (entry.icon->geometry().contains(at) && entry.on_double_click) entry.on_double_click();
    }
    return false;
  }
};

void watch_other_button_double_clicks() {
  static OtherButtonDoubleClicks* filter = nullptr;
  if (filter) return;
  filter = new OtherButtonDoubleClicks(qApp);
  qApp->installEventFilter(filter);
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
    // Handler and id are captured by value, since the action outlives the caller's spec.
    QObject::connect(action, &QAction::triggered, [handler = spec.on_menu, id = item.id] {
      if (handler) handler(id);
    });
  }
  entry.icon = std::make_unique<QSystemTrayIcon>(app_icon());
  // The menu opens on the context (right) button only; Qt never opens it on a left click.
  entry.icon->setContextMenu(entry.menu.get());
  QObject::connect(entry.icon.get(), &QSystemTrayIcon::activated,
                   [handler = spec.on_double_click](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::DoubleClick && handler) handler();
                   });
  entry.on_double_click = spec.on_double_click;
  watch_other_button_double_clicks();
  entry.icon->show();
  // Reusing an id replaces the stored entry, which destroys the earlier icon and menu.
  icons()[spec.id] = std::move(entry);
  return Status::success();
}

bool tray_icon_exists(const std::string& id) { return icons().count(id) != 0; }

void set_tray_menu_texts(const std::string& id, const std::vector<TrayMenuItem>& menu) {
  auto it = icons().find(id);
  if (it == icons().end()) return;
  const QList<QAction*> actions = it->second.menu->actions();
  // Texts are matched by position up to the shorter list: with three actions and two texts, the
  // third action keeps its text.
  for (qsizetype i = 0; i < actions.size() && std::size_t(i) < menu.size(); ++i) {
    actions[i]->setText(QString::fromStdString(menu[std::size_t(i)].text));
  }
}

void remove_tray_icon(const std::string& id) {
  auto it = icons().find(id);
  if (it == icons().end()) return;
  it->second.icon->hide();
  icons().erase(it);
}

}  // namespace pixtrove::shell
