// Renders the app icon's SVG source into the PNG sizes the window, the tray and the
// desktop entries use. Run by hand after changing the source:
//   cmake --build build --target pixtrove-icon-renderer
//   build/tools/pixtrove-icon-renderer frontend/assets/icons/pixtrove.svg frontend/assets
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ICON.svg ASSETS_DIR\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const QString assets = QString::fromLocal8Bit(argv[2]);
  auto render = [&](int size, const QString& path) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
    painter.end();
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return false;
    }
    return true;
  };
  // The window's default icon is the 32-pixel image; the others give the window
  // manager, the tray and the icon theme sharp sizes of their own.
  bool ok = render(32, assets + "/icon.png");
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    ok = render(size, assets + QString("/icons/pixtrove-%1.png").arg(size)) && ok;
  }
  return ok ? 0 : 1;
}
