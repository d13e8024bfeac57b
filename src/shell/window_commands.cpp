// The window plug-in: a page acts on its own window only.
#include <nlohmann/json.hpp>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <optional>
#include <vector>

#include "core/result.h"

#include "shell/page_bridge.h"
#include "shell/shell_commands.h"

namespace pixtrove::shell {
namespace {

using nlohmann::json;
using WindowAction = std::function<Result<json>(QWidget& w, const json& args)>;

// Scales Qt's logical pixels to physical ones and rounds each side separately, so 281×200 at scale
// 1.25 becomes 351×250.
json size_of(const QSize& s, qreal scale) {
  return {{"width", qRound(s.width() * scale)}, {"height", qRound(s.height() * scale)}};
}
json point_of(const QPoint& p, qreal scale) { return {{"x", qRound(p.x() * scale)}, {"y", qRound(p.y() * scale)}}; }

// Reads {"value": {k1, k2}} (or the two keys at the top) as integers.
std::optional<std::pair<int, int>> pair_arg(const json& args, const char* k1, const char* k2) {
  // An object under "value" wins over the top level, so {"value": {"x": 5, "y": 6}} and {"x": 5,
  // "y": 6} both give (5, 6). Once such an object is found, keys at the top are not looked at. The
  // contains() tests come first because operator[] on a const json needs the key to exist.
  const json& v = args.contains("value") && args["value"].is_object() ? args["value"] : args;
  if (!v.contains(k1) || !v.contains(k2) || !v[k1].is_number() || !v[k2].is_number()) return std::nullopt;
  // Reading through double accepts fractions as well as integers and cuts them toward zero: 10.9
  // gives 10 and -10.9 gives -10.
  return std::make_pair(static_cast<int>(v[k1].get<double>()), static_cast<int>(v[k2].get<double>()));
}

// Only a JSON true counts. A missing value, the number 1 or the string "true" all read as false,
// so set_always_on_top without a value clears the flag.
bool bool_arg(const json& args) { return args.contains("value") && args["value"].is_boolean() && args["value"].get<bool>(); }

// The answer of actions that have nothing to report: success with a JSON null.
Result<json> done() { return json(nullptr); }

void toggle_maximized(QWidget& w) { w.isMaximized() ? w.showNormal() : w.showMaximized(); }

const std::vector<std::pair<const char*, WindowAction>>& actions() {
  // Built on the first call and kept until the process ends. The registered handlers hold
  // references to its elements, so the table must stay unchanged once built.
  static const std::vector<std::pair<const char*, WindowAction>> table = {
      {"show", [](QWidget& w, const json&) { w.show(); return done(); }},
      {"hide", [](QWidget& w, const json&) { w.hide(); return done(); }},
      {"close", [](QWidget& w, const json&) { w.close(); return done(); }},
      {"set_focus", [](QWidget& w, const json&) { w.raise(); w.activateWindow(); return done(); }},
      {"minimize", [](QWidget& w, const json&) { w.showMinimized(); return done(); }},
      {"unminimize", [](QWidget& w, const json&) { w.showNormal(); return done(); }},
      {"maximize", [](QWidget& w, const json&) { w.showMaximized(); return done(); }},
      {"unmaximize", [](QWidget& w, const json&) { w.showNormal(); return done(); }},
      {"internal_toggle_maximize", [](QWidget& w, const json&) { toggle_maximized(w); return done(); }},
      {"start_dragging",
       [](QWidget& w, const json&) {
         // The native handle is null until the platform window exists, and then the call succeeds
         // without a drag. From here the window system follows the mouse.
         if (w.windowHandle()) w.windowHandle()->startSystemMove();
         return done();
       }},
      {"center",
       [](QWidget& w, const json&) {
         // Subtracting the widget's own centre turns the screen's centre into a top-left corner.
         // With 1920×1040 available at (0, 0), the centre is (959, 519); an 800×600 window has its
         // centre at (399, 299) and goes to (560, 220).
         if (QScreen* s = w.screen()) w.move(s->availableGeometry().center() - w.rect().center());
         return done();
       }},
      {"is_maximized", [](QWidget& w, const json&) { return Result<json>(w.isMaximized()); }},
      {"is_minimized", [](QWidget& w, const json&) { return Result<json>(w.isMinimized()); }},
      {"is_visible", [](QWidget& w, const json&) { return Result<json>(w.isVisible()); }},
      {"is_focused", [](QWidget& w, const json&) { return Result<json>(w.isActiveWindow()); }},
      {"is_fullscreen", [](QWidget& w, const json&) { return Result<json>(w.isFullScreen()); }},
      {"is_decorated",
       [](QWidget& w, const json&) { return Result<json>(!w.windowFlags().testFlag(Qt::FramelessWindowHint)); }},
      {"is_always_on_top",
       [](QWidget& w, const json&) { return Result<json>(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint)); }},
      {"title", [](QWidget& w, const json&) { return Result<json>(w.windowTitle().toStdString()); }},
      {"scale_factor", [](QWidget& w, const json&) { return Result<json>(w.devicePixelRatioF()); }},
      {"inner_size", [](QWidget& w, const json&) { return Result<json>(size_of(w.size(), w.devicePixelRatioF())); }},
      {"outer_size",
       [](QWidget& w, const json&) { return Result<json>(size_of(w.frameGeometry().size(), w.devicePixelRatioF())); }},
      {"inner_position",
       [](QWidget& w, const json&) { return Result<json>(point_of(w.geometry().topLeft(), w.devicePixelRatioF())); }},
      {"outer_position",
       [](QWidget& w, const json&) { return Result<json>(point_of(w.pos(), w.devicePixelRatioF())); }},
      {"set_title",
       [](QWidget& w, const json& a) {
         // The type is checked first because get<std::string>() throws on any other JSON type.
         if (!a.contains("value") || !a["value"].is_string()) return Result<json>(AppError::framework("title must be a string"));
         w.setWindowTitle(QString::fromStdString(a["value"].get<std::string>()));
         return done();
       }},
      {"set_always_on_top",
       [](QWidget& w, const json& a) {
         // Read before the flag changes, since the window reports itself hidden afterwards. A
         // window that was hidden already stays hidden.
         const bool visible = w.isVisible();
         w.setWindowFlag(Qt::WindowStaysOnTopHint, bool_arg(a));
         if (visible) w.show();  // changing flags hides a window
         return done();
       }},
      {"set_position",
       [](QWidget& w, const json& a) {
         // Negative coordinates are let through, because a monitor left of or above the primary
         // one has them.
         auto p = pair_arg(a, "x", "y");
         if (!p) return Result<json>(AppError::framework("position needs x and y"));
         w.move(p->first, p->second);
         return done();
       }},
      {"set_size",
       [](QWidget& w, const json& a) {
         auto s = pair_arg(a, "width", "height");
         // A missing pair and a zero or negative side get the same error, and the window keeps its
         // size.
         if (!s || s->first <= 0 || s->second <= 0) return Result<json>(AppError::framework("size needs width and height"));
         w.resize(s->first, s->second);
         return done();
       }},
      {"set_min_size",
       [](QWidget& w, const json& a) {
         auto s = pair_arg(a, "width", "height");
         // Without a usable pair, such as a null value, the minimum is removed: 0×0 sets no lower
         // limit.
         w.setMinimumSize(s ? QSize(s->first, s->second) : QSize(0, 0));
         return done();
       }},
      {"set_max_size",
       [](QWidget& w, const json& a) {
         auto s = pair_arg(a, "width", "height");
         // QWIDGETSIZE_MAX is Qt's default maximum, so a call without a usable pair lifts the
         // limit.
         w.setMaximumSize(s ? QSize(s->first, s->second) : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
         return done();
       }},
  };
  return table;
}

void run_action(const WindowAction& action, const ShellCall& call) {
  // The label is optional, and without one the call acts on the caller's own window. A label that
  // is not a string never equals the bridge's label, so it is refused too.
  if (call.args.contains("label") && call.args["label"] != call.bridge->label().toStdString()) {
    reject_text(call.resolve, AppError::framework("a page may act only on its own window").message());
    return;
  }
  QWidget* window = call.bridge->window_widget();
  if (window == nullptr) {
    reject_text(call.resolve, AppError::framework("the page has no window").message());
    return;
  }
  // The action runs to its end here, and its result then settles the call. The early returns above
  // keep a refused call from being answered twice.
  Result<json> result = action(*window, call.args);
  if (result.ok()) {
    resolve_value(call.resolve, result.value());
  } else {
    reject_text(call.resolve, result.error().message());
  }
}

}  // namespace

void register_window_commands() {
  for (const auto& [name, action] : actions()) {
    // The name becomes, for example, "plugin:window|show". The capture binds to the table element
    // itself and not to a loop variable, so it stays valid after the loop has ended.
    register_shell_command(std::string("plugin:window|") + name,
                           [&action = action](const ShellCall& call) { run_action(action, call); });
  }
}

}  // namespace pixtrove::shell
