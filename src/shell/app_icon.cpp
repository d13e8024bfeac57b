/*
 * Builds one multi-size icon from packed PNGs and keeps it for the rest of the run. The first call
 * must follow the installation of the configuration, because a null result is kept too.
 */
#include "shell/app_icon.h"

#include <QByteArray>
#include <QPixmap>
#include <QString>

#include "config/app_context.h"

namespace pixtrove::shell {
namespace {

constexpr int kExtraSizes[] = {16, 24, 48, 64, 128, 256};

void add_packed(QIcon& icon, const config::AppContext& ctx, const std::string& key) {
  const auto bytes = ctx.assets.get(key);
  // A size that is not packed or does not decode is skipped; the others still count.
  if (!bytes) return;
  QPixmap pixmap;
  if (pixmap.loadFromData(QByteArray::fromStdString(*bytes), "PNG")) icon.addPixmap(pixmap);
}

QIcon build_app_icon() {
  if (!config::app_context_installed()) return {};
  const config::AppContext& ctx = config::app_context();
  QIcon icon;
  add_packed(icon, ctx, ctx.default_window_icon_key);
  if (icon.isNull()) return icon;  // no default icon: none at all, as configured
  for (int size : kExtraSizes) add_packed(icon, ctx, "/assets/icons/pixtrove-" + std::to_string(size) + ".png");
  return icon;
}

}  // namespace

QIcon app_icon() {
  // Built once, on the first call; later calls return copies of it.
  static const QIcon icon = build_app_icon();
  return icon;
}

}  // namespace pixtrove::shell
