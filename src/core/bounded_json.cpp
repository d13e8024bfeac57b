#include "core/bounded_json.h"

#include <fmt/format.h>

namespace pixtrove {
namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string without_library_tag(std::string_view text) {
  if (text.starts_with('[')) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

template <typename Json>
Result<Json> parse_bounded(std::string_view text, std::size_t max_depth) {
  // One linear pass before the parser, which keeps no recursion of its own; what it
  // builds is then safe to copy, merge and dump recursively.
  if (!json_depth_within(text, max_depth)) {
    return AppError::json(fmt::format("nesting deeper than {} levels", max_depth));
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return AppError::json(without_library_tag(e.what()));
  }
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace pixtrove
