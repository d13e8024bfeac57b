#include "services/settings/legacy_stores.h"

#include <optional>
#include <string>

#include "platform/xdg_dirs.h"
#include "core/text_file.h"

namespace pixtrove {
namespace {

// The product name of the configuration record names the second legacy folder.
constexpr const char* kProductName = "pixtrove.app";

// An environment value that is not UTF-8 counts as unset here.
std::optional<std::string> utf8_env(const char* name) {
  auto value = platform::process_env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::filesystem::path> legacy_store_candidates(const std::array<std::string_view, 4>& file_names) {
  std::vector<std::filesystem::path> found;
  if (auto roaming = platform::xdg_config_home(utf8_env)) {
    found.push_back(*roaming / "pixtrove" / file_names[0]);
    found.push_back(*roaming / kProductName / file_names[1]);
  }
  if (auto program_data = platform::absolute_env_dir("PROGRAMDATA", utf8_env)) {
    found.push_back(*program_data / "pixtrove" / file_names[2]);
    found.push_back(*program_data / "pixtrove-client" / file_names[3]);
  }
  return found;
}

}  // namespace pixtrove
