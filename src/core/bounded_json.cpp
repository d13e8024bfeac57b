#include "core/bounded_json.h"

#include <fmt/format.h>

namespace pixtrove {
namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string_view without_library_tag(std::string_view text) {
  if (text.starts_with('[')) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return text;
}

// The parser's message without the input it quotes ("; last read: '…'", a number too
// large), which may be a user's content: a base64 image cut short, as far as it got.
// What it expected instead comes after the quote, and is one of its token names.
std::string without_quoted_input(std::string_view text) {
  const std::size_t quote = text.find("; last read: '");
  if (quote == std::string_view::npos) return std::string(text.substr(0, text.find(" parsing '")));
  static constexpr std::string_view kTokenNames[] = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
      "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input", "'[', '{', or a literal",
      "unknown token"};
  const std::string_view rest = text.substr(quote);
  for (std::string_view name : kTokenNames) {
    if (rest.ends_with(fmt::format("'; expected {}", name))) {
      return fmt::format("{}; expected {}", text.substr(0, quote), name);
    }
  }
  return std::string(text.substr(0, quote));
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
  } catch (const nlohmann::json::parse_error& e) {
    return AppError::json(fmt::format("{} (byte {})", without_quoted_input(without_library_tag(e.what())), e.byte));
  } catch (const nlohmann::json::exception& e) {
    return AppError::json(without_quoted_input(without_library_tag(e.what())));
  }
}

}  // namespace

std::string json_error_reason(std::string_view what) {
  what = without_library_tag(what);
  if (what.starts_with("parse error at ")) {
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return without_quoted_input(what);
}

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
