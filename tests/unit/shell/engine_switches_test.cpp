#include <gtest/gtest.h>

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
