#pragma once
// The framework's plug-ins in their registration order. Each entry is a role and
// the hook that brings that role's module up; a module fills in its own hook.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pixtrove::shell {

// The one argument the start-at-login entry starts the program with.
inline constexpr const char* kAutostartArgument = "--pixtrove-login-autostart-minimized";

struct Plugin {
  std::string role;
  std::function<void()> init;  // empty until the role's module provides it
};

class PluginRegistry {
 public:
  // Appends the role; a role already present is replaced where it stands.
  void add(std::string_view role, std::function<void()> init = {});
  // Runs every filled hook, in order, on the calling (main) thread.
  void init_all() const;
  const std::vector<Plugin>& plugins() const { return plugins_; }

 private:
  std::vector<Plugin> plugins_;
};

// The process-wide list, holding the fourteen roles in order from the start:
// shell, opener, dialog, fs, persisted-scope, notification, global-shortcut,
// updater, clipboard, os, process, deep-link, autostart, single-instance.
PluginRegistry& plugin_registry();

}  // namespace pixtrove::shell
