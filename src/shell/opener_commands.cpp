// Opening links with the system: web, mail and telephone addresses only.
#include <nlohmann/json.hpp>

#include <QUrl>

#include "core/logging.h"
#include "core/runtime.h"
#include "platform/system_browser.h"
#include "shell/shell_commands.h"

namespace pixtrove::shell {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::shell::opener";

bool opens_with_system(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel");
}

ShellCommand open_with_system(const char* key) {
  return [key](const ShellCall& call) {
    const auto& value = call.args.contains(key) ? call.args[key] : nlohmann::json();
    QUrl url = value.is_string() ? QUrl(QString::fromStdString(value.get<std::string>()), QUrl::StrictMode) : QUrl();
    if (!opens_with_system(url)) {
      reject_text(call.resolve, "Shell error: only http, https, mailto and tel addresses are opened");
      return;
    }
    // Off the main thread: it paints every window and takes every shortcut.
    runtime::spawn_waiting([url, resolve = call.resolve] {
      if (const Status opened = platform::open_with_system(url); !opened) {
        log::warn(kTarget, "the system could not open a link: {}", opened.error().message());
        reject_text(resolve, "Shell error: the system could not open the address");
        return;
      }
      resolve_value(resolve, nullptr);
    });
  };
}

}  // namespace

void register_opener_commands() {
  register_shell_command("plugin:opener|open_url", open_with_system("url"));
  register_shell_command("plugin:shell|open", open_with_system("path"));
}

}  // namespace pixtrove::shell
