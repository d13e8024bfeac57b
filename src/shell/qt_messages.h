#pragma once
// Qt's and the web engine's own messages go through our log, one line each, so a
// start prints nothing but our log to the terminal. The graphics stack's reports
// about a machine without a usable GPU (our pages need none) are only debug records.
#include <QtGlobal>

#include <string>
#include <string_view>

#include "core/logging.h"

namespace pixtrove::shell {

// The level a Qt message is logged at.
log::Level qt_message_level(QtMsgType type, std::string_view category, std::string_view message);
// The message as one line: line breaks and the blank lines around them become " | ".
std::string qt_message_line(std::string_view message);

// Installs the handler; call before the QApplication is made.
void route_qt_messages_to_log();

}  // namespace pixtrove::shell
