#include <gtest/gtest.h>

#include "platform/display_session.h"

using namespace pixtrove::platform;

TEST(DisplaySession, wayland_is_told_by_the_session_type_or_its_display) {
  struct Case {
    const char* type;
    const char* display;
    bool wayland;
  } cases[] = {
      {"x11", "", false},      {"", "", false},          {"tty", "", false}, {"wayland", "", true},
      {"x11", "wayland-0", true}, {"", "wayland-1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_wayland_session(c.type, c.display), c.wayland) << c.type << " / " << c.display;
  }
}
