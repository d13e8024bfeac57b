#include "shell/engine_switches.h"

#include <malloc.h>

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <set>
#include <utility>

#include "platform/render_node.h"

namespace pixtrove::shell {
namespace {

constexpr std::string_view kOurSwitches[] = {
    "--disable-background-timer-throttling",
    "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows",
    "--log-level=3",
    // The engine's audio process otherwise stays for the rest of the run once anything
    // has opened a sound, even a muted video whose still the library makes (12 MiB).
    "--audio-service-quit-timeout-ms=30000",
    // A burst of calls (a flood of answers) grows a page's young generation to 16 MiB
    // of mostly garbage, which then stays while the page is idle: only a later
    // allocation collects it. Our pages' live data is small, so its growth is capped.
    "--js-flags=--max-semi-space-size=1",
};
constexpr std::string_view kWithoutGpu = "--disable-gpu";

std::string_view switch_name(std::string_view word) { return word.substr(0, word.find('=')); }

bool g_gl_integration_ours = false;

}  // namespace

std::string chromium_flags_with_ours(std::string_view existing, bool gpu_usable) {
  std::set<std::string_view> named;
  for (std::size_t pos = 0; pos < existing.size();) {
    const std::size_t start = existing.find_first_not_of(" \t\n", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = existing.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = existing.size();
    named.insert(switch_name(existing.substr(start, end - start)));
    pos = end;
  }
  std::string flags(existing);
  const auto add = [&](std::string_view ours) {
    if (named.contains(switch_name(ours))) return;
    if (!flags.empty() && flags.back() != ' ') flags += ' ';
    flags += ours;
  };
  for (std::string_view ours : kOurSwitches) add(ours);
  if (!gpu_usable) add(kWithoutGpu);
  return flags;
}

std::string glibc_tunables_with_ours(std::string_view existing) {
  constexpr std::string_view kName = "glibc.malloc.mmap_threshold";
  // Colon-separated name=value pairs.
  for (std::size_t pos = 0; pos <= existing.size();) {
    std::size_t end = existing.find(':', pos);
    if (end == std::string_view::npos) end = existing.size();
    if (switch_name(existing.substr(pos, end - pos)) == kName) return std::string(existing);
    pos = end + 1;
  }
  std::string tunables(existing);
  if (!tunables.empty() && tunables.back() != ':') tunables += ':';
  return tunables + std::string(kName) + '=' + std::to_string(kEngineLargeAllocationBytes);
}

std::vector<platform::UsersValue> apply_engine_switches() {
  std::vector<platform::UsersValue> users;
  // Notes the user's value before ours replaces it, so programs the app starts get it back.
  const auto set = [&users](const char* name, const QByteArray& value) {
    std::optional<std::string> before;
    if (qEnvironmentVariableIsSet(name)) before = qgetenv(name).toStdString();
    users.push_back({name, std::move(before)});
    qputenv(name, value);
  };
  const QByteArray existing = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  set("QTWEBENGINE_CHROMIUM_FLAGS",
      QByteArray::fromStdString(chromium_flags_with_ours(std::string_view(existing.constData(), existing.size()),
                                                         platform::usable_render_node())));
  // The engine's processes read it when they start; this one has started already.
  const QByteArray tunables = qgetenv("GLIBC_TUNABLES");
  const std::string ours = glibc_tunables_with_ours(std::string_view(tunables.constData(), tunables.size()));
  if (ours != tunables.toStdString()) {
    set("GLIBC_TUNABLES", QByteArray::fromStdString(ours));
    mallopt(M_MMAP_THRESHOLD, int(kLargeAllocationBytes));
  }
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return users;
  set("QT_QUICK_BACKEND", "software");
  // Nothing renders with OpenGL then (the engine turns its GPU use off under a software
  // scene graph), yet the engine makes a shared OpenGL context when the application
  // starts, and loading the driver for it took 150-250 ms of every start.
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
    set("QT_XCB_GL_INTEGRATION", "none");
    g_gl_integration_ours = true;
  }
  return users;
}

void drop_application_only_switches() {
  // Read only while the application is made; the browser, file manager and other
  // programs the app starts for the user inherit the environment and need their OpenGL.
  if (g_gl_integration_ours) qunsetenv("QT_XCB_GL_INTEGRATION");
  g_gl_integration_ours = false;
}

}  // namespace pixtrove::shell
