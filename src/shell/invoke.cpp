#include "shell/invoke.h"

#include <mutex>

namespace pixtrove::shell {
namespace {

std::mutex hook_lock;
CommandHook installed_hook;
std::function<void()> before_call;  // main thread only

}  // namespace

void set_command_hook(CommandHook hook) {
  std::lock_guard guard(hook_lock);
  installed_hook = std::move(hook);
}

CommandHook command_hook() {
  std::lock_guard guard(hook_lock);
  return installed_hook;
}

void set_before_page_call(std::function<void()> hook) { before_call = std::move(hook); }

void run_before_page_call() {
  if (before_call) before_call();
}

std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

}  // namespace pixtrove::shell
