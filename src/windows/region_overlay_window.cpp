#include "windows/region_overlay_window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "platform/stay_above.h"
#include "services/capture/x11_session.h"
#include "services/common/capture_debug_log.h"
#include "services/account/oauth_client.h"
#include "services/capture/region_capture.h"
#include "services/settings/locales.h"
#include "shell/scopes.h"
#include "shell/web_window.h"
#include "shell/window_ops.h"
#include "state/app_state.h"
#include "windows/frozen_desktop_view.h"
#include "windows/watched_hide.h"

namespace pixtrove {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "pixtrove::windows::region_overlay_window";

// Refuses a second open while one is freezing: two opens would grab and place twice.
std::atomic<bool> g_opening{false};
std::atomic<bool> g_session_open{false};
// Main thread: set only around the hide its page asked for after clearing itself.
bool g_page_cleared_hide = false;

// Read at each opening: the language may have changed since the window was made.
std::string overlay_title() { return interface_text("window.regionOverlayTitle", "Select Region"); }

config::WindowDefinition region_overlay_definition(const DesktopRect& rect) {
  config::WindowDefinition d;
  d.label = kRegionOverlayLabel;
  d.url = "src/region-overlay.html";
  d.title = overlay_title();
  d.width = int(rect.width);
  d.height = int(rect.height);
  d.visible = false;
  d.decorations = false;
  d.always_on_top = true;
  d.skip_taskbar = true;
  d.resizable = false;
  d.background_color = {0, 0, 0, 255};
  return d;
}

// Injected before the page's own scripts: a see-through page (the frozen desktop
// is drawn under it), no context menu, and window.regionOverlay over the shell's invoke.
constexpr const char* kOverlayScripts[][2] = {
    {"overlay-clear",
     "(function(){try{var d=document.documentElement;d.style.backgroundColor='transparent';d.style.margin='0';"
     "d.style.padding='0';if(document.body){document.body.style.backgroundColor='transparent';"
     "document.body.style.margin='0';document.body.style.padding='0';}}catch(e){}})();"},
    {"overlay-no-context-menu", "document.addEventListener('contextmenu', e => e.preventDefault(), true);"},
    {"overlay-bridge",
     "(function(){var invoke=function(c,a){return window.__APP_SHELL__.core.invoke(c,a);};"
     "window.regionOverlay={getInit:function(){return invoke('region_overlay_get_init');},"
     "cancel:function(){return invoke('region_overlay_cancel');},"
     "complete:function(p){return invoke('region_overlay_complete',{payload:p});}};})();"},
};

// Each opening restarts the loaded page with the new data handed in the same call
// (no round trip for it); a reload (the document and its scripts fetched and run
// again, the data then asked for) only when the page has not started yet. The data
// is JSON written by us, so it stands as a script literal.
std::string restart_page_script(const std::optional<std::string>& init) {
  return "if (typeof window.__regionOverlayRestart === 'function') window.__regionOverlayRestart(" +
         init.value_or("null") + "); else location.reload();";
}

// The page's own copy of the picture is loaded from the file, written after the restart.
constexpr const char* kImageWrittenScript =
    "if (typeof window.__regionOverlayImageWritten === 'function') window.__regionOverlayImageWritten();";

// Told at once, not with the answer to its save or cancel (which waits for the file):
// input from then on is the next opening's.
constexpr const char* kHiddenScript =
    "if (typeof window.__regionOverlayHidden === 'function') window.__regionOverlayHidden();";

}  // namespace

void inject_main_frame_scripts(QWebEnginePage* page, std::span<const char* const[2]> scripts) {
  for (const auto& [name, source] : scripts) {
    QWebEngineScript script;
    script.setName(QString::fromLatin1(name));
    script.setSourceCode(QString::fromUtf8(source));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
  }
}

namespace {

QWidget* find_label(std::string_view label) { return shell::find_top_level_window(std::string(label)); }

constexpr const char* kFrozenViewName = "frozen-desktop";
constexpr const char* kFrozenCoverName = "frozen-desktop-cover";

FrozenDesktopView* frozen_view(QWidget* window, const char* name = kFrozenViewName) {
  return static_cast<FrozenDesktopView*>(window->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly));
}

// Main thread. The toolbar's box the page reported at the last opening, and that
// opening's desktop: a page that cleared itself for the hide leaves that toolbar,
// as a new opening starts it, in its last frame.
std::optional<QRect> g_toolbar_left;
DesktopRect g_toolbar_desktop;
DesktopRect g_shown_desktop;
// Counts the openings shown, so a late answer of one never uncovers the next.
unsigned g_shown_openings = 0;
// The page's own pixels of that toolbar's box (premultiplied, at the window's
// scale) as the opening stood once started, and the box they were taken from.
QImage g_toolbar_picture;
QRect g_toolbar_picture_box;

void set_pictures(QWidget* window, const RgbaImage* desktop) {
  for (const char* name : {kFrozenViewName, kFrozenCoverName}) {
    FrozenDesktopView* view = frozen_view(window, name);
    if (view && desktop) view->set_picture(*desktop);
    else if (view) view->clear();
  }
}

void remove_stored_image();

// The page's toolbar box (the window's logical pixels) and how far its shadow
// reaches out of it, from the page's answer when that is a sane one.
constexpr const char* kToolbarBoxScript =
    "typeof window.__regionOverlayToolbarBox === 'function' ? window.__regionOverlayToolbarBox() : null";

struct ToolbarBox {
  QRect box;
  int margin = 0;
};

std::optional<ToolbarBox> toolbar_box(const QVariant& answer) {
  const QVariantMap map = answer.toMap();
  constexpr double kMax = 1 << 16;
  double v[5];
  const char* names[] = {"x", "y", "width", "height", "margin"};
  for (int i = 0; i < 5; ++i) {
    bool ok = false;
    v[i] = map.value(QString::fromLatin1(names[i])).toDouble(&ok);
    if (!ok || !(std::abs(v[i]) <= kMax)) return std::nullopt;
  }
  if (!(v[2] >= 1 && v[3] >= 1 && v[4] >= 0 && v[4] <= 200)) return std::nullopt;
  const int x = int(std::floor(v[0])), y = int(std::floor(v[1]));
  const QRect box(x, y, int(std::ceil(v[0] + v[2])) - x, int(std::ceil(v[1] + v[3])) - y);
  return ToolbarBox{box, int(std::ceil(v[4]))};
}

// The toolbar's box while nothing has been selected, drawn or chosen yet.
constexpr const char* kUntouchedToolbarBoxScript =
    "typeof window.__regionOverlayUntouchedToolbarBox === 'function' ? window.__regionOverlayUntouchedToolbarBox() "
    ": null";

// Taken while the window is up, once the frame the page drew for the opening has
// surely reached the view, and only while the toolbar is still as the opening
// started it: untouched, in its box, the pointer not on it (no button lit up).
void keep_toolbar_picture_later(const QPointer<QWidget>& window, const QRect& box) {
  constexpr std::chrono::milliseconds kSettled{250};
  QTimer::singleShot(kSettled, window, [window, box, opening = g_shown_openings] {
    auto* web = qobject_cast<shell::WebWindow*>(window.data());
    if (!web || !web->isVisible() || opening != g_shown_openings) return;
    web->page()->runJavaScript(QString::fromLatin1(kUntouchedToolbarBoxScript), [window, box, opening](const QVariant& v) {
      auto* web = qobject_cast<shell::WebWindow*>(window.data());
      if (!web || !web->isVisible() || opening != g_shown_openings) return;
      const std::optional<ToolbarBox> toolbar = toolbar_box(v);
      if (!toolbar || toolbar->box != box || box.contains(web->mapFromGlobal(QCursor::pos()))) return;
      QWidget* view = web->view();
      g_toolbar_picture =
          view->grab(box.translated(-view->pos())).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
      g_toolbar_picture_box = box;
    });
  });
}

// A hide its page did not clear for: the session ends, the picture goes, and the
// window is replaced by a fresh hidden one (its page loaded before the next opening).
// Deferred: the hide may be running inside the window's own event handling.
void retire_uncleared(QWidget* window) {
  g_session_open.store(false);
  g_toolbar_left.reset();
  set_pictures(window, nullptr);
  if (QCoreApplication::closingDown()) return;
  release_region_overlay_memory_after_rest();
  QTimer::singleShot(0, qApp, [stale = QPointer<QWidget>(window)] {
    // Gone already when an install deleted it on its way out.
    if (!stale || stale->isVisible()) return;
    delete stale.data();
    remove_stored_image();
    if (Status made = precreate_region_overlay(); !made) {
      log::warn(kTarget, "region overlay not rebuilt: {}", made.error().message());
    }
  });
}

// While shown, the overlay holds the keyboard (a window opened later cannot take
// Escape from it) and stays above every other window.
class OverlayStacking : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWidget*>(watched);
    // The grab of the window itself (not QWidget's), so keys still reach the page.
    QWindow* handle = window->windowHandle();
    if (event->type() == QEvent::WindowActivate) {
      grab_keyboard(window);
    } else if (event->type() == QEvent::Show) {
      platform::keep_window_above(std::uint32_t(window->winId()));
      // Not waiting for the activation: a window that comes up at once can take the
      // focus before the overlay is ever activated, and Escape would go to it.
      attempts_ = 0;
      grab_keyboard(window);
    } else if (event->type() == QEvent::Hide) {
      platform::stop_keeping_window_above();
      // The picture is this opening's alone, and the server's memory.
      display_backend().clear_background_of(std::uint32_t(window->winId()));
      grabbed_ = false;
      if (handle) handle->setKeyboardGrabEnabled(false);
      // A minimised window is still ours; only a real hide ends the opening.
      if (!event->spontaneous() && !g_page_cleared_hide) retire_uncleared(window);
    }
    return false;
  }

 private:
  // The X server refuses a grab until the window is viewable; it is tried again
  // shortly while the overlay is up.
  void grab_keyboard(QWidget* window) {
    QWindow* handle = window->windowHandle();
    if (!handle || !window->isVisible() || grabbed_) return;
    grabbed_ = handle->setKeyboardGrabEnabled(true);
    if (!grabbed_ && ++attempts_ < kGrabAttempts) {
      QTimer::singleShot(kGrabRetry, this, [this, window] { grab_keyboard(window); });
    }
  }

  static constexpr int kGrabAttempts = 50;
  static constexpr std::chrono::milliseconds kGrabRetry{20};
  bool grabbed_ = false;
  int attempts_ = 0;
};

// The page drawn over the frozen desktop, both at the window's size.
void layer_over_frozen_desktop(shell::WebWindow* window) {
  window->page()->setBackgroundColor(Qt::transparent);
  (new FrozenDesktopView(window, false))->setObjectName(kFrozenViewName);
  (new FrozenDesktopView(window, true))->setObjectName(kFrozenCoverName);
  window->installEventFilter(new OverlayStacking(window));
}

// The overlay window (made when it is missing) over `rect`, titled.
Result<shell::WebWindow*> placed_overlay_window(const DesktopRect& rect) {
  auto* window = qobject_cast<shell::WebWindow*>(find_label(kRegionOverlayLabel));
  if (!window) {
    auto built = build_region_overlay_window(rect);
    if (!built) return built.error();
    window = static_cast<shell::WebWindow*>(*built);
  } else if (Status placed = place_overlay_window(window, rect); !placed) {
    return placed.error();
  }
  window->setWindowTitle(QString::fromStdString(overlay_title()));
  return window;
}

// The toolbar a cleared close left in the page's last frame (what the cover's hole
// will show once the window paints), laid over the held instant as well, so the
// server's frame at the mapping has the toolbar with the picture: the window's own
// first frame waits for the grab and a paint of the whole desktop. A hidden view
// has no pixels to give, so they are its picture of the toolbar as the last
// opening started, taken while it was up.
void lay_left_toolbar_over_held(const DesktopRect& rect) {
  if (!g_toolbar_left || g_toolbar_desktop != rect || g_toolbar_picture.isNull()) return;
  if (g_toolbar_picture_box != *g_toolbar_left) return;
  const QImage& toolbar = g_toolbar_picture;
  const double scale = toolbar.devicePixelRatio();
  display_backend().lay_over_held_screen({int(std::lround(g_toolbar_left->x() * scale)),
                                          int(std::lround(g_toolbar_left->y() * scale)),
                                          std::uint32_t(toolbar.width()), std::uint32_t(toolbar.height()),
                                          reinterpret_cast<const std::uint32_t*>(toolbar.constBits()),
                                          std::size_t(toolbar.bytesPerLine()) / 4});
}

// Shown while the app still reads the instant held in the display server: the
// server draws it as the window maps, and the window's own painting waits until
// the picture is in it (show_frozen_desktop), so no frame of an earlier opening
// nor an unpainted one reaches the screen.
void show_held_desktop(const DesktopRect& rect) {
  runtime::run_on_main_and_wait([&] {
    auto window = placed_overlay_window(rect);
    if (!window) return;
    (*window)->setUpdatesEnabled(false);
    lay_left_toolbar_over_held(rect);
    if (!display_backend().show_held_screen_in(std::uint32_t((*window)->winId()))) {
      (*window)->setUpdatesEnabled(true);
      return;
    }
    shell::show_and_focus(*window);
  });
}

// Places the overlay over the freshly grabbed desktop and shows it, unless it shows
// the held instant already: the picture is the window's first frame of its own,
// drawn over the page until the page has drawn this opening (region_overlay_show).
// The page is restarted in the same turn with its data, which says that the
// picture's file is still being written.
Status show_frozen_desktop(const RgbaImage& desktop, const DesktopRect& rect, const ordered_json& payload) {
  Status shown;
  runtime::run_on_main_and_wait([&] {
    // Visible only when shown over the held instant: an open overlay blocks an opening.
    auto* shown_held = qobject_cast<shell::WebWindow*>(find_label(kRegionOverlayLabel));
    if (shown_held && !shown_held->isVisible()) shown_held = nullptr;
    auto placed = shown_held ? Result<shell::WebWindow*>(shown_held) : placed_overlay_window(rect);
    if (!placed) {
      shown = placed.error();
      return;
    }
    shell::WebWindow* window = *placed;
    set_pictures(window, &desktop);
    // The last opening's toolbar, still in the page's last frame, shows with the
    // picture in the window's first frame when it stands where this one's will.
    const bool toolbar_left = g_toolbar_left && g_toolbar_desktop == rect;
    g_shown_desktop = rect;
    ++g_shown_openings;
    frozen_view(window, kFrozenCoverName)->cover(toolbar_left ? *g_toolbar_left : QRect());
    g_toolbar_left.reset();
    begin_region_overlay_session();
    if (!shown_held) shell::show_and_focus(window);
    window->setUpdatesEnabled(true);
    ordered_json early = payload;
    early["imagePending"] = true;
    store_region_overlay_init(early.dump());
    update_region_overlay_init_scale(window);
    (void)eval_window_script(kRegionOverlayLabel, restart_page_script(app_state().region_overlay_init.get()));
  });
  return shown;
}

bool window_visible(std::string_view label) {
  bool visible = false;
  runtime::run_on_main_and_wait([&] {
    if (QWidget* w = find_label(label)) visible = w->isVisible();
  });
  return visible;
}

std::optional<fs::path> stored_image_path() {
  const auto text = app_state().region_overlay_init.get();
  if (!text) return std::nullopt;
  const auto payload = ordered_json::parse(*text, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("virtualDesktopImagePath");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return fs::path(it->get<std::string>());
}

// The frozen desktop is only for the open overlay.
void remove_stored_image() {
  if (auto image = stored_image_path()) {
    std::error_code ec;
    fs::remove(*image, ec);
  }
}

void allow_overlay_image(const ordered_json& payload) {
  if (!payload.is_object()) return;
  auto it = payload.find("virtualDesktopImagePath");
  if (it == payload.end() || !it->is_string()) return;
  shell::asset_scope().allow({shell::ScopeEntry::Kind::File, fs::path(it->get<std::string>())});
}

Status open_region_overlay_unguarded() {
  if (Status x11 = require_x11_session(); !x11) return x11;
  if (!ensure_capture_session()) return Status::success();
  const DesktopRect bounds = virtual_desktop_bounds();
  const auto sat = [](std::int32_t v) { return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1; };
  // The block check, the hide and the scale in one turn of the main thread: each
  // hop there waits behind whatever the main thread is doing.
  bool blocked = false;
  double scale = 1.0;
  std::optional<WatchedHide> preview_hidden;
  runtime::run_on_main_and_wait([&] {
    blocked = capture_ui_block_reason().has_value();
    if (blocked) return;
    // Off the screen before the grab: the last save's toast is no part of the desktop.
    if (QWidget* w = find_label("capture-preview"); w && w->isVisible()) preview_hidden = hide_watched(w, bounds);
    scale = monitor_scale_factor(sat(bounds.x), sat(bounds.y));
  });
  if (blocked) return Status::success();
  if (preview_hidden) wait_until_left(*preview_hidden);
  auto cache = overlay_cache_dir();
  if (!cache) return cache.error();
  Status shown;
  auto prepared = prepare_region_overlay(
      *cache / kRegionOverlayImageName, bounds,
      [&](const RgbaImage& desktop, const DesktopRect& rect, const ordered_json& payload) {
        ordered_json scaled = payload;
        set_init_scale(scaled, scale);
        allow_overlay_image(scaled);
        shown = show_frozen_desktop(desktop, rect, scaled);
      },
      show_held_desktop);
  if (!prepared || !shown) {
    hide_region_overlay(OverlayHide::Other);
    return !prepared ? prepared.error() : shown.error();
  }
  ordered_json& payload = *prepared;
  set_init_scale(payload, scale);
  store_region_overlay_init(payload.dump());
  runtime::run_on_main_and_wait([&] {
    QWidget* window = find_label(kRegionOverlayLabel);
    if (!window) return;
    update_region_overlay_init_scale(window);
    (void)eval_window_script(kRegionOverlayLabel, kImageWrittenScript);
  });
  return Status::success();
}

}  // namespace

QWidget* shown_capture_window() {
  for (const char* label : {kRegionOverlayLabel, "monitor-picker"}) {
    if (QWidget* w = find_label(label); w && w->isVisible()) return w;
  }
  return nullptr;
}

std::optional<std::string> capture_ui_block_reason() {
  // Both windows looked at in one turn of the main thread.
  bool overlay = false, picker = false;
  runtime::run_on_main_and_wait([&] {
    const auto visible = [](std::string_view label) {
      QWidget* w = find_label(label);
      return w && w->isVisible();
    };
    overlay = visible(kRegionOverlayLabel);
    picker = visible("monitor-picker");
  });
  if (overlay) return "region_overlay_visible";
  if (picker) return "monitor_picker_visible";
  if (app_state().video_session.read([](const VideoSessionState& s) { return s.active; })) {
    return "video_recording_active";
  }
  return std::nullopt;
}

bool region_overlay_visible() { return window_visible(kRegionOverlayLabel); }

Status open_region_overlay() {
  if (g_opening.exchange(true)) return Status::success();
  Status opened = open_region_overlay_unguarded();
  g_opening.store(false);
  return opened;
}

void begin_region_overlay_session() { g_session_open.store(true); }
bool region_overlay_session_open() { return g_session_open.load(); }
bool take_region_overlay_session() { return g_session_open.exchange(false); }

void store_region_overlay_init(std::string payload_json) { app_state().region_overlay_init.set(std::move(payload_json)); }

void hide_region_overlay(OverlayHide how) {
  g_session_open.store(false);
  runtime::run_on_main_and_wait([how] {
    QWidget* w = find_label(kRegionOverlayLabel);
    if (!w) return;
    g_page_cleared_hide = how == OverlayHide::PageCleared;
    w->hide();
    g_page_cleared_hide = false;
    // Held back while shown over a held instant whose grab then failed.
    w->setUpdatesEnabled(true);
    if (auto* web = qobject_cast<shell::WebWindow*>(w)) web->page()->runJavaScript(QString::fromLatin1(kHiddenScript));
    // The picture's pixels belong to the next freeze from now on.
    set_pictures(w, nullptr);
    if (how != OverlayHide::PageCleared) g_toolbar_left.reset();
  });
  release_region_overlay_memory_after_rest();
  remove_stored_image();
}

void show_and_focus_region_overlay() {
  runtime::run_on_main_and_wait([] {
    auto* w = qobject_cast<shell::WebWindow*>(find_label(kRegionOverlayLabel));
    if (!w) return;
    shell::show_and_focus(w);
    // The page has drawn this opening: it goes over the picture, its toolbar first.
    const auto uncover = [window = QPointer<QWidget>(w), opening = g_shown_openings](const QVariant& v) {
      if (!window || !window->isVisible() || opening != g_shown_openings) return;
      const std::optional<ToolbarBox> toolbar = toolbar_box(v);
      QRect shadow;
      if (toolbar) {
        const int m = toolbar->margin;
        shadow = toolbar->box.adjusted(-m, -m, m, m);
      }
      if (FrozenDesktopView* cover = frozen_view(window, kFrozenCoverName)) cover->uncover(shadow);
      // Only the toolbar itself, not the shadow it casts on this opening's picture,
      // shows with the next opening's first frame.
      g_toolbar_left.reset();
      if (toolbar) {
        g_toolbar_left = toolbar->box;
        g_toolbar_desktop = g_shown_desktop;
        keep_toolbar_picture_later(window, toolbar->box);
      }
    };
    w->page()->runJavaScript(QString::fromLatin1(kToolbarBoxScript), uncover);
  });
}

Status precreate_region_overlay() {
  Status made;
  runtime::run_on_main_and_wait([&] {
    if (find_label(kRegionOverlayLabel)) return;
    const DesktopRect bounds = virtual_desktop_bounds();
    store_region_overlay_init(region_overlay_placeholder_init(bounds).dump());
    auto built = build_region_overlay_window(bounds);
    if (!built) made = built.error();
  });
  return made;
}

Status place_overlay_window(QWidget* window, const DesktopRect& rect) {
  // No size limit may shrink the window (it was made fixed-size).
  window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  window->setMinimumSize(0, 0);
  shell::move_outer_physical(window, QPoint(rect.x, rect.y));
  shell::resize_outer_physical(window, QSize(int(rect.width), int(rect.height)));
  return Status::success();
}

Result<QWidget*> build_region_overlay_window(const DesktopRect& rect) {
  shell::WebWindow* window = shell::create_window(region_overlay_definition(rect));
  if (!window) return AppError::framework("cannot create the region overlay window");
  inject_main_frame_scripts(window->page(), kOverlayScripts);
  layer_over_frozen_desktop(window);
  if (Status placed = place_overlay_window(window, rect); !placed) return placed.error();
  return static_cast<QWidget*>(window);
}

void update_region_overlay_init_scale(QWidget* window) {
  const double scale = window->devicePixelRatioF();
  const auto width = std::uint32_t(std::lround(window->width() * scale));
  const auto height = std::uint32_t(std::lround(window->height() * scale));
  if (width == 0 || height == 0) return;
  app_state().region_overlay_init.update([&](std::optional<std::string>& text) {
    if (!text) return;
    auto payload = ordered_json::parse(*text, nullptr, false);
    if (!payload.is_object()) return;
    set_init_surface(payload, width, height, scale);
    text = payload.dump();
  });
}

Status eval_window_script(std::string_view label, const std::string& script) {
  Status done = AppError::framework("window " + std::string(label) + " not found");
  runtime::run_on_main_and_wait([&] {
    auto* window = qobject_cast<shell::WebWindow*>(find_label(label));
    if (!window) return;
    window->page()->runJavaScript(QString::fromStdString(script));
    done = Status::success();
  });
  return done;
}

double monitor_scale_factor(std::int32_t x, std::int32_t y) {
  double scale = 1.0;
  runtime::run_on_main_and_wait([&] {
    const QPoint point(x, y);
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) {
      // The nearest screen, as a monitor lookup with "nearest" would give.
      std::int64_t best = std::numeric_limits<std::int64_t>::max();
      for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        const std::int64_t dx = std::max({g.left() - x, 0, x - g.right()});
        const std::int64_t dy = std::max({g.top() - y, 0, y - g.bottom()});
        if (dx * dx + dy * dy < best) best = dx * dx + dy * dy, screen = s;
      }
    }
    if (screen) scale = screen->devicePixelRatio();
  });
  return scale;
}

}  // namespace pixtrove
