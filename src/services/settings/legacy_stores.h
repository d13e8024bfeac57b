#pragma once
// Where earlier versions kept their stores, looked at once when a store's own file
// is missing: the roaming folder's "pixtrove" and product-domain folders, then
// PROGRAMDATA's "pixtrove" and "pixtrove-client" folders.
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace pixtrove {

// The four candidates in order, each folder joined with its file name from
// `file_names`; folders that cannot be determined (or are not UTF-8) are left out.
std::vector<std::filesystem::path> legacy_store_candidates(const std::array<std::string_view, 4>& file_names);

}  // namespace pixtrove
