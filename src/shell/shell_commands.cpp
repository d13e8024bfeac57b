/*
 * Keeps a process-wide, mutex-guarded table from command key to handler; the built-in groups fill
 * it once, and registering a key again replaces its handler. The helpers at the end settle a call
 * by passing the resolver a success flag and JSON text.
 */
#include "shell/shell_commands.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace pixtrove::shell {
namespace {

std::mutex registry_lock;

std::map<std::string, ShellCommand, std::less<>>& commands() {
  static std::map<std::string, ShellCommand, std::less<>> map;
  return map;
}

}  // namespace

void register_event_commands();
void register_window_commands();
void register_opener_commands();
void register_fs_commands();

void register_shell_command(std::string_view key, ShellCommand command) {
  std::lock_guard guard(registry_lock);
  commands().insert_or_assign(std::string(key), std::move(command));
}

// The returned pointer is used after the lock is released; it stays valid because map nodes do not
// move and nothing here erases entries.
const ShellCommand* find_shell_command(std::string_view key) {
  std::lock_guard guard(registry_lock);
  auto it = commands().find(key);
  return it == commands().end() ? nullptr : &it->second;
}

void register_builtin_shell_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_event_commands();
    register_window_commands();
    register_opener_commands();
    register_fs_commands();
  });
}

void resolve_value(const InvokeResolver& resolve, const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  resolve(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void reject_text(const InvokeResolver& resolve, const std::string& text) {
  resolve(false, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace pixtrove::shell
