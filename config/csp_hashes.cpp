/*
 * Makes the hash sources that let scripts pass a content-security policy, and cuts the inline
 * scripts out of a page. inline_script_bodies is a forward scan, not a full HTML parser: it finds
 * a script tag, its end and its closing tag, and keeps the text between unless the tag has a src
 * attribute. Bodies are kept byte for byte, because a hash matches only the exact text, whereas
 * script_file_source normalises line ends before hashing.
 */
#include "config/csp_hashes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace pixtrove::config {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only hay is lowered, so needle must be given in lower case or its capitals never match.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size() && match; ++j) match = lower(hay[i + j]) == needle[j];
    if (match) return i;
  }
  return std::string_view::npos;
}

// The slash counts as a separator too, so "<script/src=x>" is still read as a script tag with a
// src attribute.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; }

// End of an opening tag (the '>'), honouring quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    // Inside quotes only the same quote character matters, so the '>' in data-x="a>b" does not end
    // the tag.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether the attribute text names a src attribute (outside quoted values).
bool has_src_attribute(std::string_view attrs) {
  char quote = 0;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    const char c = attrs[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // A name has to follow a separator, so the "src" in "data-src" is not taken for the attribute.
    const bool at_name_start = i == 0 || is_space(attrs[i - 1]);
    if (at_name_start && attrs.size() - i >= 3 && lower(c) == 's' && lower(attrs[i + 1]) == 'r' &&
        lower(attrs[i + 2]) == 'c') {
      const std::size_t after = i + 3;
      // The name must also end here, which rules out longer names such as "srcset". A src without
      // a value counts.
      if (after == attrs.size() || attrs[after] == '=' || is_space(attrs[after])) return true;
    }
  }
  return false;
}

}  // namespace

std::string csp_sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr);
  // A 32-byte digest becomes 44 Base64 characters and a closing zero, which fits. The returned
  // length leaves out that zero.
  unsigned char b64[64];
  const int b64_len = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(b64_len)) + "'";
}

std::string script_file_source(std::string_view file_text) {
  std::string normalised;
  normalised.reserve(file_text.size());
  for (std::size_t i = 0; i < file_text.size(); ++i) {
    // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays and is
    // hashed.
    if (file_text[i] == '\r' && i + 1 < file_text.size() && file_text[i + 1] == '\n') continue;
    normalised += file_text[i];
  }
  return csp_sha256_source(normalised);
}

std::vector<std::string> inline_script_bodies(std::string_view html) {
  std::vector<std::string> bodies;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t comment = html.find("<!--", pos);
    const std::size_t script = find_ci(html, "<script", pos);
    if (script == std::string_view::npos) break;
    // A comment that opens before the next script is passed over whole, along with any script in
    // it. One that never closes ends the scan, and the bodies found so far are returned.
    if (comment != std::string_view::npos && comment < script) {
      const std::size_t end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    const std::size_t name_end = script + 7;
    if (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>') {
      pos = name_end;  // e.g. <scripts>, not a script element
      continue;
    }
    const std::size_t open_end = tag_end(html, name_end);
    if (open_end == std::string_view::npos) break;
    const std::size_t close = find_ci(html, "</script", open_end + 1);
    if (close == std::string_view::npos) break;
    if (!has_src_attribute(html.substr(name_end, open_end - name_end))) {
      // For "<script>a</script>" open_end is 7 and close is 9, so the body starts at 8 and is 9 -
      // 7 - 1 = 1 character long.
      bodies.emplace_back(html.substr(open_end + 1, close - open_end - 1));
    }
    // Continuing behind "</script" (8 characters) keeps a "<!--" within the script text from being
    // taken for a comment of the page.
    pos = close + 8;
  }
  return bodies;
}

}  // namespace pixtrove::config
