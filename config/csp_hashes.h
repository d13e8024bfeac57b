#pragma once
// Content-security sources for scripts: "'sha256-" + Base64 of the SHA-256 digest + "'".
#include <string>
#include <string_view>
#include <vector>

namespace pixtrove::config {

std::string csp_sha256_source(std::string_view text);
// A script file's source: its digest taken with every CR LF turned into LF.
std::string script_file_source(std::string_view file_text);
// The exact text between the opening and closing tags of every inline script of a
// page (scripts with a src attribute and scripts inside comments are not inline).
std::vector<std::string> inline_script_bodies(std::string_view html);

}  // namespace pixtrove::config
