#include "app/run.h"

#include <QApplication>
#include <QWebEngineView>

namespace pixtrove {

int run(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  auto* view = new QWebEngineView();
  view->setObjectName("main");
  view->resize(960, 640);
  view->setHtml("<!doctype html><html><head><title>pixtrove.app</title></head><body></body></html>");
  view->show();
  return app.exec();
}

}  // namespace pixtrove
