/*
 * Keeps an ordered list of start-up hooks, seeded with its roles on first use, so a module can
 * fill in its hook before init_all without changing the running order.
 */
#include "shell/plugins.h"

#include <algorithm>

namespace pixtrove::shell {

void PluginRegistry::add(std::string_view role, std::function<void()> init) {
  auto it = std::find_if(plugins_.begin(), plugins_.end(), [&](const Plugin& p) { return p.role == role; });
  if (it != plugins_.end()) it->init = std::move(init);
  else plugins_.push_back({std::string(role), std::move(init)});
}

void PluginRegistry::init_all() const {
  // A hook must not add a new role: growing the vector would invalidate this loop.
  for (const auto& plugin : plugins_) {
    if (plugin.init) plugin.init();
  }
}

PluginRegistry& plugin_registry() {
  static PluginRegistry registry = [] {
    PluginRegistry r;
    for (const char* role : {"shell", "opener", "dialog", "fs", "persisted-scope", "notification",
                             "global-shortcut", "updater", "clipboard", "os", "process", "deep-link",
                             "autostart", "single-instance"}) {
      r.add(role);
    }
    return r;
  }();
  return registry;
}

}  // namespace pixtrove::shell
