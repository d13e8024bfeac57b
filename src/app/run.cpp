#include "app/run.h"

#include <QApplication>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/setup.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/stack_thread.h"
#include "shell/plugins.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

// What the main window is made from until the configuration record replaces it.
struct MainWindowRecord {
  QString title = "pixtrove.app";
  int width = 960;
  int height = 640;
};

// Order matters: the set-up hook is queued first so it runs as soon as the loop starts.
void install_hooks() {
  QTimer::singleShot(0, [] { setup_app(); });
}

// Steps after the logger, up to the end of the event loop. Every Qt object,
// the web profile included, is gone when this returns.
int run_application(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  runtime::start();

  shell::plugin_registry().init_all();

  register_app_state(std::make_unique<AppState>());

  install_hooks();

  const auto record = build_config_record_on_stack_thread<MainWindowRecord>(
      []() -> Result<MainWindowRecord> { return MainWindowRecord{}; });

  auto view = std::make_unique<QWebEngineView>();
  view->setObjectName("main");
  view->resize(record.width, record.height);
  view->setHtml("<!doctype html><html><head><title>" + record.title + "</title></head><body></body></html>");
  view->show();

  const int status = app.exec();
  runtime::shutdown();
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  log::init_from_env();
  const int status = run_application(argc, argv);
  std::fflush(stderr);
  // Worker threads still blocked in I/O must not run into static destruction,
  // so the process ends here rather than by returning from main.
  std::_Exit(status);
}

}  // namespace pixtrove
