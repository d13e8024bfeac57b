/*
 * Checks the two steps that turn a Qt message into a log record: choosing its level from type,
 * category and text, and folding its text into one line.
 */
#include <gtest/gtest.h>

#include "shell/qt_messages.h"

using pixtrove::log::Level;
using pixtrove::shell::qt_message_level;
using pixtrove::shell::qt_message_line;

// Only the graphics stack's reports about a machine without a GPU are lowered to
// debug; every other message keeps the weight Qt gave it.
TEST(QtMessages, graphics_reports_are_debug_records_and_the_rest_keeps_its_level) {
  // The known text must open the message: the same words later in a warning leave it a warning.
  // Fatal messages share the Error level.
  struct Case {
    QtMsgType type;
    const char* category;
    const char* message;
    Level level;
  } cases[] = {
      {QtWarningMsg, "default", "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are enabled",
       Level::Debug},
      {QtWarningMsg, "default", "No suitable graphics backend found", Level::Debug},
      {QtInfoMsg, "qt.webenginecontext", "\n\nGL Type: disabled\n", Level::Debug},
      {QtWarningMsg, "default", "Sandboxing disabled by user.", Level::Warn},
      {QtWarningMsg, "default", "a warning that mentions No suitable graphics backend found", Level::Warn},
      {QtCriticalMsg, "qt.qpa.xcb", "could not connect to display", Level::Error},
      {QtFatalMsg, "default", "fatal", Level::Error},
      {QtInfoMsg, "js", "page says hello", Level::Info},
      {QtDebugMsg, "default", "details", Level::Debug},
  };
  for (const Case& c : cases) EXPECT_EQ(qt_message_level(c.type, c.category, c.message), c.level) << c.message;
}

TEST(QtMessages, a_message_is_one_line) {
  // A run of line breaks becomes one " | ", and breaks at either end vanish. Spaces stay, so the
  // indented "  *  a " keeps its own after the separator.
  EXPECT_EQ(qt_message_line("\n\nGL Type: disabled\nSurface Type: Default\n\nInit Parameters:\n  *  a \n\n"),
            "GL Type: disabled | Surface Type: Default | Init Parameters: |   *  a ");
  EXPECT_EQ(qt_message_line("plain"), "plain");
  EXPECT_EQ(qt_message_line("a\r\nb"), "a | b");
  EXPECT_EQ(qt_message_line(""), "");
}
