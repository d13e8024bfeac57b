/*
 * Admits a link by comparing its trimmed beginning, without parsing the URL.
 */
#include "services/common/web_link.h"

#include "core/utf8.h"

namespace pixtrove {

std::optional<std::string> accepted_web_link(std::string_view url) {
  std::string_view trimmed = trim_unicode_white_space(url);
  // Returns an owning copy, since `trimmed` is only a view.
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
  return std::nullopt;
}

}  // namespace pixtrove
