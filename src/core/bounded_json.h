#pragma once
// JSON from outside (page arguments, store files, service answers) parsed with a cap
// on nesting, so no input can make a later recursive copy, merge or dump overflow the
// stack. Include only where JSON is parsed: it pulls in nlohmann/json.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace pixtrove {

// Nesting deeper than this is refused where page arguments enter the back end.
inline constexpr std::size_t kBridgeJsonMaxDepth = 256;

// The parsed document, or a JSON error: the parser's own text without the library's
// tag and without the input it quotes, then the byte offset ("parse error at line 1,
// column 6: syntax error while parsing value - invalid literal (byte 6)"), or
// "nesting deeper than N levels". A scalar has depth 0, `[]` depth 1.
Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth);
Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text, std::size_t max_depth);

// Why the parser stopped, from its exception's text: without the library's tag, the
// position and the input it quotes ("syntax error while parsing value - invalid literal").
std::string json_error_reason(std::string_view what);

// The depth check alone, without parsing: true when `text` nests no deeper than
// `max_depth` (strings are skipped, so brackets inside them do not count).
bool json_depth_within(std::string_view text, std::size_t max_depth);

}  // namespace pixtrove
