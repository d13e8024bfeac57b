#pragma once
// Locale bundles: JSON files in the locales folder beside the executable, read
// afresh on every call. Nothing is kept in memory and nothing is logged.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace pixtrove {

// The folder beside our own executable.
Result<std::filesystem::path> locales_dir();

// LocaleEntry list sorted by code; bundles that cannot be read or parsed are left out.
Result<nlohmann::json> list_locales(const std::filesystem::path& dir);
// The parsed bundle as it stands; "Locale not found: {code}" when it cannot be read.
Result<nlohmann::json> load_locale(const std::filesystem::path& dir, std::string_view code);
// grammar.json as it stands, or an empty object when there is none.
Result<nlohmann::json> load_grammar(const std::filesystem::path& dir);

// The language code of the user's first preferred language ("de" for de-DE);
// "en" when there is none or it is Chinese, Japanese or Korean.
std::string resolve_auto_locale();
// The same rule over an explicit preference list, first entry first.
std::string auto_locale_from_preferences(const std::vector<std::string>& preferred);
// The preferred languages from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in the C
// library's order of precedence; the "C" and "POSIX" locales name no language.
std::vector<std::string> system_preferred_languages();

// The language every window shows for the `general.locale` setting, as the main page
// resolves it: a two-letter code that has a bundle (case and white space ignored);
// "auto" or "" the system's language when it has a bundle; otherwise "en".
std::string interface_locale_for(std::string_view setting, const std::vector<std::string>& bundle_codes,
                                 std::string_view system_language);
// The same with the installed bundles and the system's language.
std::string interface_locale(std::string_view setting);
// The installed bundle of `interface_locale(setting)`; an empty object when it cannot be read.
nlohmann::json interface_bundle(std::string_view setting);
// The installed bundle of a resolved language code; an empty object when it cannot be read.
nlohmann::json installed_bundle(std::string_view code);
// The text at a dotted key ("tray.quit") of a bundle, or `fallback` when there is none.
std::string bundle_text(const nlohmann::json& bundle, std::string_view dotted_key, std::string_view fallback);

using TextValues = std::vector<std::pair<std::string_view, std::string>>;
// `text` with each "{{name}}" of `values` replaced; values are not searched again.
std::string fill_placeholders(std::string_view text, const TextValues& values);
// The text at a dotted key in the language the settings name now (English `fallback`
// when the bundle has none), placeholders filled: texts the back end shows itself.
std::string interface_text(std::string_view dotted_key, std::string_view fallback, const TextValues& values = {});
// The same in the language of a `general.locale` setting: for a text told while the
// settings just read are not in place yet.
std::string interface_text_for(std::string_view setting, std::string_view dotted_key, std::string_view fallback,
                               const TextValues& values = {});

}  // namespace pixtrove
