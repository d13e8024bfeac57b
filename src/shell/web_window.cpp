#include "shell/web_window.h"

#include <QApplication>
#include <QHash>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "config/app_context.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "platform/system_browser.h"
#include "shell/app_icon.h"
#include "shell/navigation_policy.h"
#include "shell/origin.h"
#include "shell/url_schemes.h"

namespace pixtrove::shell {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::shell::web_window";

PageAttachHook& attach_hook() {
  static PageAttachHook hook;
  return hook;
}

QHash<QString, QPointer<WebWindow>>& registry() {
  static QHash<QString, QPointer<WebWindow>> windows;
  return windows;
}

void open_externally(const QUrl& url) {
  log::info(kTarget, "opening {} in the system browser", url.toString(QUrl::RemoveUserInfo).toStdString());
  // Off the main thread: it paints every window and takes every shortcut.
  runtime::spawn_waiting([url] {
    if (const Status opened = platform::open_with_system(url); !opened) {
      log::warn(kTarget, "no browser could be started: {}", opened.error().message());
    }
  });
}

// Keeps every page on our origin.
class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest& request) {
      // No page opens windows of its own; a clicked web link goes to the browser.
      const QUrl url = request.requestedUrl();
      if (navigation_verdict(url, request.isUserInitiated(), true) == NavigationVerdict::OpenExternally) {
        open_externally(url);
      } else {
        log::warn(kTarget, "refused a new window for {}", url.toString(QUrl::RemoveUserInfo).toStdString());
      }
    });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
    switch (navigation_verdict(url, type == NavigationTypeLinkClicked, is_main_frame)) {
      case NavigationVerdict::Allow:
        return true;
      case NavigationVerdict::OpenExternally:
        open_externally(url);
        return false;
      case NavigationVerdict::Block:
        break;
    }
    log::warn(kTarget, "refused to navigate to {}", url.toString(QUrl::RemoveUserInfo).toStdString());
    return false;
  }
};

// Ctrl with the wheel (or a pinch) zooms the page. A page listener alone loses the
// race while a freshly shown page is still telling the engine about its listeners,
// so the gesture is stopped before it reaches the engine of a window without zoom.
class ZoomGestureFilter : public QObject {
 public:
  static void install() {
    static ZoomGestureFilter* filter = [] {
      auto* f = new ZoomGestureFilter(qApp);
      qApp->installEventFilter(f);
      return f;
    }();
    (void)filter;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel && event->type() != QEvent::NativeGesture) return false;
    if (event->type() == QEvent::Wheel &&
        !(static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) {
      return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    auto* window = widget ? qobject_cast<WebWindow*>(widget->window()) : nullptr;
    return window && window->zoom_locked();
  }

 private:
  using QObject::QObject;
};

Qt::WindowFlags window_flags(const config::WindowDefinition& d) {
  Qt::WindowFlags flags = d.skip_taskbar ? Qt::Tool : Qt::Window;
  if (!d.decorations) flags |= Qt::FramelessWindowHint;
  if (d.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (d.always_on_bottom) flags |= Qt::WindowStaysOnBottomHint;
  if (!d.focusable) flags |= Qt::WindowDoesNotAcceptFocus;
  return flags;
}

void apply_geometry(QWidget* w, const config::WindowDefinition& d) {
  w->resize(d.width, d.height);
  w->setMinimumSize(d.min_width.value_or(0), d.min_height.value_or(0));
  w->setMaximumSize(d.max_width.value_or(QWIDGETSIZE_MAX), d.max_height.value_or(QWIDGETSIZE_MAX));
  if (!d.resizable) w->setFixedSize(d.width, d.height);
  if (d.x && d.y) {
    w->move(*d.x, *d.y);
  } else if (d.center) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      w->move(screen->availableGeometry().center() - QPoint(d.width / 2, d.height / 2));
    }
  }
}

}  // namespace

WebWindow::WebWindow(const config::WindowDefinition& d)
    : QWidget(nullptr, window_flags(d)),
      label_(QString::fromStdString(d.label)),
      zoom_locked_(!d.zoom_hotkeys_enabled) {
  setObjectName(label_);
  // The title follows the interface language; tools and tests find a window by its
  // label, kept as the X window role.
  setWindowRole(label_);
  setWindowTitle(QString::fromStdString(d.title));
  const QColor background(d.background_color.r, d.background_color.g, d.background_color.b,
                          d.transparent ? 0 : d.background_color.a);
  if (d.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
  } else {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, background);
    setPalette(pal);
    setAutoFillBackground(true);
  }
  if (!d.focus) setAttribute(Qt::WA_ShowWithoutActivating);
  setAcceptDrops(d.drag_drop_enabled);
  apply_geometry(this, d);

  if (const QIcon icon = app_icon(); !icon.isNull()) setWindowIcon(icon);

  view_ = new QWebEngineView(this);
  auto* page = new AppPage(shared_profile(), view_);
  page->setBackgroundColor(background);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, !d.javascript_disabled);
  // Sound windows play without a user gesture.
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  page->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, d.focus);
  // An element's full screen (the capture viewer's player) takes the whole window
  // to full screen; only our own pages may ask.
  page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  connect(page, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
    if (request.origin().scheme() != QStringLiteral("app")) {
      request.reject();
      return;
    }
    request.accept();
    follow_page_fullscreen(request.toggleOn());
  });
  if (zoom_locked_) ZoomGestureFilter::install();
  view_->setPage(page);
  view_->setAcceptDrops(d.drag_drop_enabled);
  setFocusProxy(view_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_);
  // Qt lays out a window's contents only when the window is first shown, so a page
  // loading in a window made hidden would lay itself out at the view's default
  // size, and once more at the reveal.
  layout->activate();
}

WebWindow::~WebWindow() = default;

void WebWindow::follow_page_fullscreen(bool on) {
  if (on) {
    if (isFullScreen()) return;
    maximized_before_fullscreen_ = isMaximized();
    showFullScreen();
  } else if (isFullScreen()) {
    if (maximized_before_fullscreen_) showMaximized();
    else showNormal();
  }
}

QWebEnginePage* WebWindow::page() const { return view_->page(); }

void set_page_attach_hook(PageAttachHook hook) { attach_hook() = std::move(hook); }

QUrl app_url(const QString& path) {
  QString p = path;
  while (p.startsWith('/')) p.remove(0, 1);
  return QUrl(QString::fromLatin1(kAppOrigin) + '/' + p);
}

WebWindow* create_window(const config::WindowDefinition& definition) {
  const QString label = QString::fromStdString(definition.label);
  if (WebWindow* existing = find_window(label)) return existing;
  auto* window = new WebWindow(definition);
  registry().insert(label, window);
  QObject::connect(window, &QObject::destroyed, [label] {
    if (registry().value(label).isNull()) registry().remove(label);
  });
  if (const PageAttachHook& hook = attach_hook()) hook(window->page(), label);
  window->view()->setUrl(app_url(QString::fromStdString(definition.url)));
  if (definition.visible) {
    if (definition.fullscreen) window->showFullScreen();
    else if (definition.maximized) window->showMaximized();
    else window->show();
  }
  log::debug(kTarget, "created window {}", definition.label);
  return window;
}

WebWindow* find_window(const QString& label) { return registry().value(label).data(); }

QList<WebWindow*> all_windows() {
  QList<WebWindow*> out;
  for (const auto& w : registry()) {
    if (w) out.append(w.data());
  }
  return out;
}

QWebEngineProfile* shared_profile() {
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile(QStringLiteral("pixtrove"), qApp);
    p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    install_url_scheme_handlers(p);
    // Pages go before their profile, or the engine complains at exit.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
      for (WebWindow* w : all_windows()) delete w;
    });
    return p;
  }();
  return profile;
}

}  // namespace pixtrove::shell
