/*
 * Checks how the app's start-up switches are merged with what the user already set, first as plain
 * string merges, then through the process environment. There the order of calls matters:
 * apply_engine_switches changes the variables and returns the user's values,
 * drop_application_only_switches then takes back what only the application's creation needs, and
 * environment_with_users_values builds a child's environment from the two. The later tests write
 * real environment variables, so they must not run beside threads that read them.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_environment.h"
#include "platform/render_node.h"
#include "unit/temp_dir.h"
#include "shell/engine_switches.h"

// POSIX leaves it to the program to declare this array.
extern char** environ;

using pixtrove::shell::chromium_flags_with_ours;
using pixtrove::shell::glibc_tunables_with_ours;

namespace {
// Expectations compare whole strings, so the order here counts. A switch the user named drops out
// and the rest keep this order.
constexpr const char* kOurs =
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows --log-level=3 --audio-service-quit-timeout-ms=30000 --js-flags=--max-semi-space-size=1";
// What the app adds on this machine, which may have no GPU.
std::string ours_here() {
  // The GPU switch comes last, after kOurs, and depends on the host, so expected values must be
  // built at run time.
  return std::string(kOurs) + (pixtrove::platform::usable_render_node() ? "" : " --disable-gpu");
}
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
       "--disable-backgrounding-occluded-windows --log-level=3 --audio-service-quit-timeout-ms=30000 --js-flags=--max-semi-space-size=1"},
      // The user's own log level wins.
      {"--log-level=0",
       "--log-level=0 --disable-background-timer-throttling --disable-renderer-backgrounding "
       "--disable-backgrounding-occluded-windows --audio-service-quit-timeout-ms=30000 --js-flags=--max-semi-space-size=1"},
      {std::string("\t") + kOurs + "\n", std::string("\t") + kOurs + "\n"},
      // A longer switch that starts with one of ours does not count as ours.
      {"--disable-renderer-backgrounding-extra",
       std::string("--disable-renderer-backgrounding-extra ") + kOurs},
  };
  for (const auto& c : cases) {
    // The second argument says that a render node is usable, so no "--disable-gpu" is expected on
    // top, whatever this machine has.
    EXPECT_EQ(chromium_flags_with_ours(c.given, true), c.expected) << c.given;
    // Merging an already merged value must change nothing, or flags would pile up when a process
    // inherits them.
    EXPECT_EQ(chromium_flags_with_ours(chromium_flags_with_ours(c.given, true), true), c.expected) << c.given;
  }
}

TEST(EngineSwitches, the_malloc_threshold_is_added_to_the_tunables_unless_the_user_named_one) {
  const std::string ours = "glibc.malloc.mmap_threshold=131072";
  // Entries are separated by colons. A trailing colon is not doubled: "glibc.malloc.arena_max=2:"
  // and the same text without it give one result. The name has to match up to the "=", so
  // mmap_threshold_x does not hide ours.
  struct Case {
    std::string given;
    std::string expected;
  } cases[] = {
      {"", ours},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:" + ours},
      {"glibc.malloc.arena_max=2:", "glibc.malloc.arena_max=2:" + ours},
      {"glibc.malloc.mmap_threshold=65536", "glibc.malloc.mmap_threshold=65536"},
      {"glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=1", "glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=1"},
      // Another tunable whose name starts the same is not the threshold.
      {"glibc.malloc.mmap_threshold_x=1", "glibc.malloc.mmap_threshold_x=1:" + ours},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glibc_tunables_with_ours(c.given), c.expected) << c.given;
    EXPECT_EQ(glibc_tunables_with_ours(glibc_tunables_with_ours(c.given)), c.expected) << c.given;
  }
}

TEST(EngineSwitches, without_a_usable_render_node_the_gpu_is_switched_off_unless_the_user_named_it) {
  EXPECT_EQ(chromium_flags_with_ours("", false), std::string(kOurs) + " --disable-gpu");
  EXPECT_EQ(chromium_flags_with_ours("--disable-gpu", false), std::string("--disable-gpu ") + kOurs);
  // Even "--disable-gpu=0" counts as the user's decision, so the missing render node adds nothing.
  EXPECT_EQ(chromium_flags_with_ours("--disable-gpu=0", false), std::string("--disable-gpu=0 ") + kOurs);

  // A render node counts only when this user may open it for reading and writing.
  pixtrove::testing::TempDir dri;
  // A folder that does not exist answers false instead of throwing.
  EXPECT_FALSE(pixtrove::platform::usable_render_node_in(dri.path() / "missing"));
  dri.write("card0", "");
  // A card node alone is not enough; the folder needs a render node.
  EXPECT_FALSE(pixtrove::platform::usable_render_node_in(dri.path()));
  dri.write("renderD128", "");
  std::filesystem::permissions(dri.path() / "renderD128", std::filesystem::perms::owner_read);
  // Root passes permission checks whatever the mode bits say, so the read-only file would count as
  // usable and the check would fail.
  if (::geteuid() != 0) {
    EXPECT_FALSE(pixtrove::platform::usable_render_node_in(dri.path()));
  }
  std::filesystem::permissions(dri.path() / "renderD128",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The same file now counts: only its mode has changed since the refusal above.
  EXPECT_TRUE(pixtrove::platform::usable_render_node_in(dri.path()));
}

TEST(EngineSwitches, the_gl_integration_is_switched_off_for_the_application_only_and_a_users_choice_stays) {
  // With neither variable set, "none" is in force while the application is made and gone
  // afterwards. A user's "xcb_egl" survives both steps. With the "rhi" backend chosen, the GL
  // variable is never touched.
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
    // qgetenv alone gives an empty value both for an unset variable and for one set to nothing, so
    // the two are told apart here.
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
  // Building a std::string from a null pointer is undefined, so null has to become nullopt first.
  const auto as_optional = [](const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // apply_engine_switches also rewrites the flags variable, which the cases do not set, so its
  // value is kept for the end.
  const auto saved_flags = read("QTWEBENGINE_CHROMIUM_FLAGS");
  for (const auto& c : cases) {
    set("QT_QUICK_BACKEND", c.quick_backend);
    set("QT_XCB_GL_INTEGRATION", c.gl_integration);
    (void)pixtrove::shell::apply_engine_switches();
    EXPECT_EQ(read("QT_XCB_GL_INTEGRATION"), as_optional(c.while_made));
    // Stands for the moment when the application exists and no longer needs the variable.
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

TEST(EngineSwitches, programs_the_app_starts_get_the_users_values_while_the_app_keeps_its_own) {
  using Vars = std::map<std::string, std::string>;  // the four variables, those that are set
  // The case table refers to these by index: 0 flags, 1 scene graph backend, 2 GL integration, 3
  // tunables.
  const char* names[] = {"QTWEBENGINE_CHROMIUM_FLAGS", "QT_QUICK_BACKEND", "QT_XCB_GL_INTEGRATION", "GLIBC_TUNABLES"};
  const std::string threshold = "glibc.malloc.mmap_threshold=131072";
  struct Case {
    const char* what;
    Vars user;  // as the user started the app
    Vars app;   // what the app runs with after start-up
  } cases[] = {
      {"the user set none", {}, {{names[0], ours_here()}, {names[1], "software"}, {names[3], threshold}}},
      {"the user's own flags",
       {{names[0], "--disable-gpu"}},
       {{names[0], std::string("--disable-gpu ") + kOurs}, {names[1], "software"}, {names[3], threshold}}},
      {"the user's flags already name ours",
       {{names[0], ours_here()}},
       {{names[0], ours_here()}, {names[1], "software"}, {names[3], threshold}}},
      {"the user chose the scene graph",
       {{names[1], "rhi"}, {names[2], "xcb_egl"}},
       {{names[0], ours_here()}, {names[1], "rhi"}, {names[2], "xcb_egl"}, {names[3], threshold}}},
      {"the user's own tunables",
       {{names[3], "glibc.malloc.arena_max=2"}},
       {{names[0], ours_here()}, {names[1], "software"}, {names[3], "glibc.malloc.arena_max=2:" + threshold}}},
  };
  const auto vars_in = [&names](const std::vector<std::string>& environment) {
    Vars found;
    for (const std::string& entry : environment) {
      for (const char* name : names) {
        // The "=" keeps a longer variable name from matching, and the value starts one past it.
        if (entry.starts_with(std::string(name) + '=')) found[name] = entry.substr(std::string(name).size() + 1);
      }
    }
    return found;
  };
  // Reads environ afresh on every call, since setting a variable may move the array. The strings
  // are copied, so later changes do not reach a snapshot.
  const auto current = [] {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
  };
  const auto saved = vars_in(current());
  // Variables missing from the map are removed, not left alone, so nothing that one case set
  // reaches the next.
  const auto set_only = [&names](const Vars& vars) {
    for (const char* name : names) {
      if (vars.contains(name)) {
        qputenv(name, QByteArray::fromStdString(vars.at(name)));
      } else {
        qunsetenv(name);
      }
    }
  };
  // An entry counts as foreign when vars_in finds none of the four names in it. The order is kept,
  // so the comparison below also notices reordering.
  const auto others = [&vars_in](const std::vector<std::string>& environment) {
    std::vector<std::string> kept;
    for (const std::string& entry : environment) {
      if (vars_in({entry}).empty()) kept.push_back(entry);
    }
    return kept;
  };
  for (const auto& c : cases) {
    set_only(c.user);
    // Has to come right after set_only: the returned values describe the variables as they were
    // before this call changed them.
    const auto users_values = pixtrove::shell::apply_engine_switches();
    pixtrove::shell::drop_application_only_switches();
    const std::vector<std::string> app_environment = current();
    const std::vector<std::string> child =
        pixtrove::platform::environment_with_users_values(app_environment, users_values);
    // Index 2 is absent from the app's expected values unless the user set it, because the drop
    // has already run.
    EXPECT_EQ(vars_in(app_environment), c.app) << c.what;
    // Exact equality also proves that variables only the app set are missing from the child, not
    // merely empty.
    EXPECT_EQ(vars_in(child), c.user) << c.what;
    EXPECT_EQ(others(child), others(app_environment)) << c.what;
  }
  set_only(saved);
}
