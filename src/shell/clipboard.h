#pragma once
// The system clipboard. Qt's clipboard lives on the main thread; these hop there and
// wait, so commands may call them from the task runtime.
#include <QImage>

#include <string>

namespace pixtrove::shell {

bool set_clipboard_text(const std::string& text);
// The image as PNG data ("image/png") and as an image Qt converts for other targets.
bool set_clipboard_image(const QImage& image);

}  // namespace pixtrove::shell
