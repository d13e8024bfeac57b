#include "services/settings/locales.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/text.h"
#include "core/text_file.h"
#include "core/utf8.h"
#include "platform/executable.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kBundleSuffix = ".json";

json locale_entry(const std::string& code, const json& root) {
  const json* meta = nullptr;
  if (root.is_object()) {
    auto it = root.find("meta");
    if (it != root.end() && it->is_object()) meta = &*it;
  }
  auto text_member = [&](const char* key) -> const json* {
    if (!meta) return nullptr;
    auto it = meta->find(key);
    return it != meta->end() && it->is_string() ? &*it : nullptr;
  };
  json entry = json::object();
  entry["code"] = code;
  const json* native_name = text_member("nativeName");
  entry["nativeName"] = native_name ? *native_name : json(code);
  const json* english_name = text_member("englishName");
  entry["englishName"] = english_name ? *english_name : json(nullptr);
  const json* flag_region = text_member("flagRegion");
  entry["flagRegion"] = flag_region ? json(ascii_upper(flag_region->get<std::string>())) : json(nullptr);
  return entry;
}

// Reads and parses one bundle candidate; nothing when either step fails.
std::optional<json> read_json_quietly(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

Result<json> parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return AppError::json(e.what());
  }
}

}  // namespace

Result<fs::path> locales_dir() {
  const auto executable = platform::current_executable();
  if (!executable) return AppError::other("Cannot determine the executable's path");
  return executable->parent_path() / "locales";
}

Result<json> list_locales(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return AppError::other("Cannot read locales dir: " + ec.message());

  std::vector<json> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = path_to_text(it->path().filename());
    if (!name.ends_with(kBundleSuffix) || name == "flag-regions.json" || name == "grammar.json") continue;
    std::string code = name;
    while (code.ends_with(kBundleSuffix)) code.resize(code.size() - kBundleSuffix.size());
    auto root = read_json_quietly(it->path());
    if (!root) continue;
    entries.push_back(locale_entry(code, *root));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return a["code"].get_ref<const std::string&>() < b["code"].get_ref<const std::string&>();
  });
  return json(std::move(entries));
}

Result<json> load_locale(const fs::path& dir, std::string_view code) {
  AppError not_found = AppError::other("Locale not found: " + std::string(code));
  // The code is only ever a file-name stem inside the folder.
  if (code.find_first_of("\\/:") != std::string_view::npos || code.find('\0') != std::string_view::npos) {
    return not_found;
  }
  auto text = read_utf8_file(dir / (std::string(code) + std::string(kBundleSuffix)));
  if (!text) return not_found;
  return parse_json(*text);
}

Result<json> load_grammar(const fs::path& dir) {
  fs::path path = dir / "grammar.json";
  std::error_code ec;
  [[maybe_unused]] auto metadata = fs::status(path, ec);
  if (ec) return json::object();  // as a rule: there is no grammar document
  auto text = read_utf8_file(path);
  if (!text) return text.error();
  return parse_json(*text);
}

std::string auto_locale_from_preferences(const std::vector<std::string>& preferred) {
  if (preferred.empty()) return "en";
  std::string language = preferred.front();
  for (char separator : {'-', '_', '.', '@'}) language = language.substr(0, language.find(separator));
  language = ascii_lower(language);
  if (language == "zh" || language == "ja" || language == "ko") return "en";
  return language;
}

std::vector<std::string> system_preferred_languages() {
  std::vector<std::string> languages;
  auto add = [&](std::string_view value) {
    std::string_view base = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || base == "C" || base == "POSIX") return;
    languages.emplace_back(value);
  };
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      add(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      add(value);
      break;
    }
  }
  return languages;
}

std::string resolve_auto_locale() { return auto_locale_from_preferences(system_preferred_languages()); }

std::string interface_locale_for(std::string_view setting, const std::vector<std::string>& bundle_codes,
                                 std::string_view system_language) {
  const auto has_bundle = [&](std::string_view code) {
    return std::find(bundle_codes.begin(), bundle_codes.end(), code) != bundle_codes.end();
  };
  const std::string code = ascii_lower(std::string(trim_unicode_white_space(setting)));
  const bool two_letters = code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) {
                             return c >= 'a' && c <= 'z';
                           });
  if (two_letters && has_bundle(code)) return code;
  // Only "auto" follows the system: a chosen language we have no bundle for is
  // English, never whatever the system happens to speak.
  if ((code.empty() || code == "auto") && has_bundle(system_language)) return std::string(system_language);
  return "en";
}

std::string interface_locale(std::string_view setting) {
  std::vector<std::string> codes;
  if (auto dir = locales_dir()) {
    if (auto listed = list_locales(*dir)) {
      for (const json& entry : *listed) codes.push_back(entry["code"].get<std::string>());
    }
  }
  return interface_locale_for(setting, codes, resolve_auto_locale());
}

json installed_bundle(std::string_view code) {
  auto dir = locales_dir();
  if (!dir) return json::object();
  auto bundle = load_locale(*dir, code);
  return bundle && bundle->is_object() ? std::move(*bundle) : json::object();
}

json interface_bundle(std::string_view setting) { return installed_bundle(interface_locale(setting)); }

std::string bundle_text(const json& bundle, std::string_view dotted_key, std::string_view fallback) {
  const json* node = &bundle;
  std::string_view rest = dotted_key;
  while (node->is_object()) {
    const auto dot = rest.find('.');
    auto it = node->find(std::string(rest.substr(0, dot)));
    if (it == node->end()) break;
    node = &*it;
    if (dot == std::string_view::npos) {
      return node->is_string() ? node->get<std::string>() : std::string(fallback);
    }
    rest = rest.substr(dot + 1);
  }
  return std::string(fallback);
}

std::string fill_placeholders(std::string_view text, const TextValues& values) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    const auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    out.append(text.substr(at, open - at));
    if (value == values.end()) out.append(text.substr(open, close + 2 - open));
    else out.append(value->second);
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

std::string interface_text(std::string_view dotted_key, std::string_view fallback, const TextValues& values) {
  const std::string setting = app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; });
  return interface_text_for(setting, dotted_key, fallback, values);
}

std::string interface_text_for(std::string_view setting, std::string_view dotted_key, std::string_view fallback,
                               const TextValues& values) {
  return fill_placeholders(bundle_text(interface_bundle(setting), dotted_key, fallback), values);
}

}  // namespace pixtrove
