#pragma once
// Markdown to HTML that is safe to insert into our pages: release notes and the
// change log are rendered with it.
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

// CommonMark with tables, strikethrough and smart punctuation, then cleaned by
// sanitize_html. Fails (invalid argument) only for a text over 1 MiB or one whose
// HTML would nest deeper than 512 levels; a text with more than 4096 straight quote
// marks is rendered without smart punctuation, which would take quadratic time.
Result<std::string> markdown_to_html(std::string_view markdown);

// Keeps only the allow-listed elements, attributes and URL schemes: other elements
// lose their tags but keep their content (script and style lose both), comments
// go, and every link gets rel="noopener noreferrer". Any nesting is walked without
// recursion.
std::string sanitize_html(std::string_view html);

}  // namespace pixtrove
