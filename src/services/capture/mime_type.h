#pragma once
// The MIME type of a capture file, by the ending of its path.
#include <string>
#include <string_view>

namespace pixtrove {

// The ending is compared without regard to letter case; unknown endings and paths too
// short to hold one are "application/octet-stream". Never fails.
std::string mime_type_for_path(std::string_view path);

}  // namespace pixtrove
