// The smallest Qt WebEngine window: one view, one tiny page, shown at once. The
// start-up benchmark measures the app against it.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setWindowTitle("bench-minimal");
  view.resize(960, 640);
  view.setHtml("<!doctype html><html><head><title>bench-minimal</title></head>"
               "<body style=\"background:#0a0a0a\"></body></html>");
  view.show();
  return app.exec();
}
