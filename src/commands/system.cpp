/*
 * Serves a page's requests to the desktop: opening links, writing the clipboard, rendering
 * Markdown, probing Discord and keeping the thumbnail cache. Link and clipboard failures come back
 * as ok false in a normal answer, while Markdown and cache failures travel as the Result's error.
 */
#include <nlohmann/json.hpp>

#include <QUrl>

#include "app/command_registry.h"
#include "core/text.h"
#include "platform/system_browser.h"
#include "services/presence/discord_probe.h"
#include "services/library/capture_library.h"
#include "services/common/markdown.h"
#include "services/library/thumbnail_cache.h"
#include "services/common/web_link.h"
#include "shell/clipboard.h"

namespace pixtrove {

void register_i18n_commands();

namespace {

using nlohmann::json;

// Never throws for a missing key or a value of another type: both give an empty string, so the
// code behind each command decides what empty input means. find() on JSON that is not an object
// returns end(), which covers null args too.
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<json> shell_open_external(const CommandContext&, const json& args) {
  // What gets opened below is the link this call returns, not the page's raw text.
  auto link = accepted_web_link(text_arg(args, "url"));
  if (!link) return json{{"error", "invalid_scheme"}, {"ok", false}};
  if (!platform::open_with_system(QUrl(QString::fromStdString(*link), QUrl::TolerantMode))) {
    return json{{"error", "open_failed"}, {"ok", false}};
  }
  return json{{"ok", true}};
}

Result<json> clipboard_write_text(const CommandContext&, const json& args) {
  std::string text = text_arg(args, "text");
  // Blank text stops here, so the present clipboard content is not replaced by nothing.
  if (is_blank(text)) return json{{"ok", false}};
  const bool written = shell::set_clipboard_text(text);
  return json{{"ok", written}};
}

Result<json> markdown_command(const CommandContext&, const json& args) {
  auto html = markdown_to_html(text_arg(args, "md"));
  if (!html) return html.error();
  return json(std::move(*html));
}

Result<json> discord_rpc_probe(const CommandContext&, const json&) {
  return json{{"clientIdConfigured", discord_client_id().has_value()}, {"discordRunning", discord_ipc_reachable()}};
}

Result<json> thumbnail_cache_load(const CommandContext&, const json&) {
  auto path = thumbnail_cache_path();
  if (!path) return path.error();
  return json(load_thumbnail_cache(*path));
}

Result<json> thumbnail_cache_save(const CommandContext&, const json& args) {
  auto path = thumbnail_cache_path();
  if (!path) return path.error();
  // The content is prepared before the save; if that fails, save_thumbnail_cache is not called.
  auto content = thumbnail_cache_for_history(text_arg(args, "content"));
  if (!content) return content.error();
  Status saved = save_thumbnail_cache(*path, *content);
  if (!saved) return saved.error();
  return json(nullptr);
}

}  // namespace

void register_system_commands() {
  register_command_handler("shell_open_external", shell_open_external);
  register_command_handler("clipboard_write_text", clipboard_write_text);
  register_command_handler("markdown_to_html", markdown_command);
  register_command_handler("discord_rpc_probe", discord_rpc_probe);
  register_command_handler("thumbnail_cache_load", thumbnail_cache_load);
  register_command_handler("thumbnail_cache_save", thumbnail_cache_save);
  register_i18n_commands();
}

}  // namespace pixtrove
