#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <string>

#include "shell/engine_switches.h"

using pixtrove::shell::chromium_flags_with_ours;

namespace {
constexpr const char* kOurs =
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";
}

TEST(EngineSwitches, ours_are_added_once_after_the_given_flags) {
  struct Case {
    std::string given;
    std::string expected;
  } cases[] = {
      {"", kOurs},
      {"--disable-gpu", std::string("--disable-gpu ") + kOurs},
      {"--disable-gpu ", std::string("--disable-gpu ") + kOurs},
      // A switch the user set stays as given, also with a value of its own.
      {"--disable-renderer-backgrounding=0",
       "--disable-renderer-backgrounding=0 --disable-background-timer-throttling "
       "--disable-backgrounding-occluded-windows"},
      {std::string("\t") + kOurs + "\n", std::string("\t") + kOurs + "\n"},
      // A longer switch that starts with one of ours does not count as ours.
      {"--disable-renderer-backgrounding-extra",
       std::string("--disable-renderer-backgrounding-extra ") + kOurs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chromium_flags_with_ours(c.given), c.expected) << c.given;
    EXPECT_EQ(chromium_flags_with_ours(chromium_flags_with_ours(c.given)), c.expected) << c.given;
  }
}

TEST(EngineSwitches, the_gl_integration_is_switched_off_for_the_application_only_and_a_users_choice_stays) {
  struct Case {
    const char* quick_backend;   // as the user set it, or null
    const char* gl_integration;  // as the user set it, or null
    const char* while_made;      // while the application is made
    const char* afterwards;      // what programs started later inherit
  } cases[] = {
      {nullptr, nullptr, "none", nullptr},
      {nullptr, "xcb_egl", "xcb_egl", "xcb_egl"},
      {"rhi", nullptr, nullptr, nullptr},
  };
  const auto read = [](const char* name) -> std::optional<std::string> {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qgetenv(name).toStdString();
  };
  const auto set = [](const char* name, const char* value) {
    if (value) {
      qputenv(name, value);
    } else {
      qunsetenv(name);
    }
  };
  const auto as_optional = [](const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto saved_flags = read("QTWEBENGINE_CHROMIUM_FLAGS");
  for (const auto& c : cases) {
    set("QT_QUICK_BACKEND", c.quick_backend);
    set("QT_XCB_GL_INTEGRATION", c.gl_integration);
    pixtrove::shell::apply_engine_switches();
    EXPECT_EQ(read("QT_XCB_GL_INTEGRATION"), as_optional(c.while_made));
    pixtrove::shell::drop_application_only_switches();
    EXPECT_EQ(read("QT_XCB_GL_INTEGRATION"), as_optional(c.afterwards));
  }
  qunsetenv("QT_QUICK_BACKEND");
  qunsetenv("QT_XCB_GL_INTEGRATION");
  if (saved_flags) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(*saved_flags));
  } else {
    qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  }
}
