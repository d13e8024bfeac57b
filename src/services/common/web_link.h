#pragma once
// Checks on texts that pages hand to the desktop: links for the system browser and
// texts for the clipboard.
#include <optional>
#include <string>
#include <string_view>

namespace pixtrove {

// Empty or Unicode white space only.

// The link trimmed of Unicode white space when it begins with "http://" or "https://" exactly (the scheme
// in lower case); nothing for any other scheme or a bare host.
std::optional<std::string> accepted_web_link(std::string_view url);

}  // namespace pixtrove
