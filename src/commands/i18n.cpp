/*
 * Answers which locales exist, the content of one, the grammar and the automatically resolved
 * locale. The three commands that read from the locales folder look it up anew on each call and
 * return its error before doing anything else.
 */
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "services/settings/locales.h"

namespace pixtrove {

namespace {

using nlohmann::json;

Result<json> i18n_list_locales(const CommandContext&, const json&) {
  auto dir = locales_dir();
  if (!dir) return dir.error();
  return list_locales(*dir);
}

Result<json> i18n_load_locale(const CommandContext&, const json& args) {
  auto dir = locales_dir();
  if (!dir) return dir.error();
  // A missing code, or one that is not a string, reaches load_locale as an empty string instead of
  // raising an exception.
  auto code = args.find("code");
  return load_locale(*dir, code != args.end() && code->is_string() ? code->get<std::string>() : std::string());
}

Result<json> i18n_load_grammar(const CommandContext&, const json&) {
  auto dir = locales_dir();
  if (!dir) return dir.error();
  return load_grammar(*dir);
}

Result<json> i18n_resolve_auto_locale(const CommandContext&, const json&) { return json(resolve_auto_locale()); }

}  // namespace

void register_i18n_commands() {
  register_command_handler("i18n_list_locales", i18n_list_locales);
  register_command_handler("i18n_load_locale", i18n_load_locale);
  register_command_handler("i18n_load_grammar", i18n_load_grammar);
  register_command_handler("i18n_resolve_auto_locale", i18n_resolve_auto_locale);
}

}  // namespace pixtrove
