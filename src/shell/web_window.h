#pragma once
// Our windows: each one a top-level widget holding one web view on the shared
// profile (our own origin and the asset scheme). Created, found and used on the main
// thread only.
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

#include "config/app_context.h"

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace pixtrove::shell {

class WebWindow : public QWidget {
  Q_OBJECT

 public:
  explicit WebWindow(const config::WindowDefinition& definition);
  ~WebWindow() override;

  const QString& label() const { return label_; }
  QWebEngineView* view() const { return view_; }
  QWebEnginePage* page() const;
  // Zoom gestures (Ctrl with the wheel, pinch) are kept from the page's engine.
  bool zoom_locked() const { return zoom_locked_; }

 private:
  void follow_page_fullscreen(bool on);

  QString label_;
  bool zoom_locked_ = true;
  bool maximized_before_fullscreen_ = false;
  QWebEngineView* view_ = nullptr;
};

// Called for every page right after its window is made and before it loads, so the
// page bridge can attach itself. Set it before the first window is created.
using PageAttachHook = std::function<void(QWebEnginePage* page, const QString& label)>;
void set_page_attach_hook(PageAttachHook hook);

// Creates the window from its definition (replacing nothing: a label that is taken
// returns the existing window) and loads its page from our origin.
WebWindow* create_window(const config::WindowDefinition& definition);
WebWindow* find_window(const QString& label);
QList<WebWindow*> all_windows();

// The profile every page runs in, with our schemes installed.
QWebEngineProfile* shared_profile();

// The full address on our origin of a page path such as "src/index.html".
QUrl app_url(const QString& path);

}  // namespace pixtrove::shell
