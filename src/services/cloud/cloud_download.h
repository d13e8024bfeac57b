#pragma once
// One item of the cloud library saved as a local capture: streamed into a hidden
// temporary file in the capture save folder, placed under a free name (never over
// an existing file), and recorded at the front of the history.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

struct CloudDownloadItem {
  std::string media_url;      // "" when absent or not text
  std::string original_name;  // "download" when absent or not text
  std::optional<std::string> short_id;
};

// The item of the page's or the sync's description; anything but an object reads
// as an object without keys.
CloudDownloadItem read_cloud_download_item(const nlohmann::json& opts);
// The saved file's name: the last component of the suggested name (either slash
// separates, a drive prefix does not count), cleaned for one file-name component;
// "download" when nothing usable is left.
std::string cloud_download_file_name(std::string_view original_name);

// Downloads and records the item; {ok:true, path} or the error. The bearer goes
// along only when the media address is on the service's own origin.
Result<nlohmann::json> cloud_download_file(const nlohmann::json& opts);

}  // namespace pixtrove
