#pragma once
// Markdown to HTML that is safe to insert into our pages: release notes and the
// change log are rendered with it.
#include <string>
#include <string_view>

namespace pixtrove {

// CommonMark with tables, strikethrough and smart punctuation, then cleaned by
// sanitize_html. Never fails.
std::string markdown_to_html(std::string_view markdown);

// Keeps only the allow-listed elements, attributes and URL schemes: other elements
// lose their tags but keep their content (script and style lose both), comments
// go, and every link gets rel="noopener noreferrer".
std::string sanitize_html(std::string_view html);

}  // namespace pixtrove
