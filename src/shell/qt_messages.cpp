/*
 * Takes over Qt's message handler and passes each message to the log. The handler picks a level
 * from type, category and text, and flattens the text only if that level is enabled. Qt may call
 * it from any thread; nothing here keeps state between messages.
 */
#include "shell/qt_messages.h"

#include <QByteArray>
#include <QString>

namespace pixtrove::shell {
namespace {

constexpr std::string_view kTarget = "pixtrove::qt";

// What Qt says when there is no OpenGL to be had: the web engine then renders in
// software, which is what our windows use anyway.
constexpr std::string_view kGraphicsReports[] = {
    "QXcbIntegration: Cannot create platform OpenGL context",
    "No suitable graphics backend found",
};

void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // A view into utf8, which must outlive it.
  const std::string_view message(utf8.constData(), std::size_t(utf8.size()));
  const std::string_view category = context.category ? context.category : "default";
  const log::Level level = qt_message_level(type, category, message);
  if (log::enabled(kTarget, level)) {
    const std::string line = qt_message_line(message);
    log::write(kTarget, level, category == "default" ? line : std::string(category) + ": " + line);
  }
}

}  // namespace

log::Level qt_message_level(QtMsgType type, std::string_view category, std::string_view message) {
  // Tested before the type, so even a warning or critical message of this category becomes a debug
  // record.
  if (category == "qt.webenginecontext") return log::Level::Debug;
  for (std::string_view report : kGraphicsReports) {
    if (message.starts_with(report)) return log::Level::Debug;
  }
  switch (type) {
    case QtDebugMsg:
      return log::Level::Debug;
    case QtInfoMsg:
      return log::Level::Info;
    case QtWarningMsg:
      return log::Level::Warn;
    case QtCriticalMsg:
    case QtFatalMsg:
      return log::Level::Error;
  }
  return log::Level::Warn;
}

std::string qt_message_line(std::string_view message) {
  std::string line;
  bool pending_break = false;
  for (char c : message) {
    if (c == '\n' || c == '\r') {
      // A break counts only once there is text, and its separator waits for the next character, so
      // breaks at either end vanish: "\na\r\n\nb\n" becomes "a | b".
      pending_break = !line.empty();
      continue;
    }
    if (pending_break) line += " | ";
    pending_break = false;
    line += c;
  }
  return line;
}

void route_qt_messages_to_log() { qInstallMessageHandler(handle); }

}  // namespace pixtrove::shell
