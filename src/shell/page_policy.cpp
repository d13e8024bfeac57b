/*
 * Builds the content-security policy of a page and writes it into the page's HTML. police_page
 * parses the configured text into directives, swaps the nonce placeholders for numbers while
 * adding the same numbers to the policy, appends the script hashes and joins everything back into
 * text. insert_policy_element then places that text as early as the markup allows. Nothing is kept
 * between calls.
 */
#include "shell/page_policy.h"

#include <cctype>
#include <utility>

namespace pixtrove::shell {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The casts to unsigned char matter: std::isspace is undefined for negative values, which bytes
// beyond ASCII can be.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The equal case gives an empty policy or a trailing ';' one last empty piece, which is dropped
  // below; start then passes the size and the loop ends. "a x; ;b" yields two directives, a with
  // source x and b with none.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words = split_words(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{words.front(), {}};
      d.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

std::string join_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
  }
  return out;
}

// Returns the first match, which is also the one browsers honour among duplicates. A directive
// added here starts without sources and takes over from default-src. The reference holds only
// until the next directive is added.
Directive& directive(std::vector<Directive>& directives, std::string_view name) {
  for (Directive& d : directives) {
    if (d.name == name) return d;
  }
  directives.push_back({std::string(name), {}});
  return directives.back();
}

// Replaces each placeholder with its own fresh number; returns the numbers used.
std::vector<std::uint64_t> fill_nonces(std::string& html, std::string_view placeholder,
                                       const std::function<std::uint64_t()>& next_nonce) {
  std::vector<std::uint64_t> used;
  std::size_t pos = 0;
  while ((pos = html.find(placeholder, pos)) != std::string::npos) {
    used.push_back(next_nonce());
    const std::string number = std::to_string(used.back());
    html.replace(pos, placeholder.size(), number);
    // Continues after the inserted number: a placeholder at 10 replaced by 42 resumes at 12.
    pos += number.size();
  }
  return used;
}

// Expects name in lower case. The loop bound keeps the character after the name readable, and
// testing that character stops "head" from matching <header>.
std::size_t find_tag(std::string_view html, std::string_view name) {
  for (std::size_t i = 0; i + name.size() + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    bool match = true;
    for (std::size_t j = 0; j < name.size() && match; ++j) {
      match = std::tolower(static_cast<unsigned char>(html[i + 1 + j])) == name[j];
    }
    const char after = html[i + 1 + name.size()];
    if (match && (after == '>' || std::isspace(static_cast<unsigned char>(after)))) return i;
  }
  return std::string_view::npos;
}

// Single quotes can stay, as the attribute is written in double quotes; sources such as 'nonce-7'
// rely on them.
std::string escape_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string insert_policy_element(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(policy) + "\">";
  std::string out(html);
  if (std::size_t head = find_tag(html, "head"); head != std::string_view::npos) {
    const std::size_t end = html.find('>', head);
    return out.insert(end + 1, meta);
  }
  // With a root but no head, a head is made for the element: <html><p> becomes
  // <html><head>…</head><p>.
  if (std::size_t root = find_tag(html, "html"); root != std::string_view::npos) {
    const std::size_t end = html.find('>', root);
    return out.insert(end + 1, "<head>" + meta + "</head>");
  }
  // No head or root element: the parser opens the head for a leading meta element.
  std::size_t at = 0;
  // The element goes after the doctype, since anything before it would put the page in quirks
  // mode. If no '>' follows, npos + 1 wraps to 0 and the element goes to the very front.
  if (html.size() >= 2 && html.substr(0, 2) == "<!") at = html.find('>') + 1;
  return out.insert(at, meta);
}

PolicedPage police_page(std::string_view html, std::string_view configured_policy,
                        const std::vector<std::string_view>& script_hashes,
                        const std::function<std::uint64_t()>& next_nonce) {
  std::string page(html);
  std::vector<Directive> directives = parse_policy(configured_policy);
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {kScriptNoncePlaceholder, "script-src"}, {kStyleNoncePlaceholder, "style-src"}};
  for (const auto& [placeholder, name] : kinds) {
    const std::vector<std::uint64_t> nonces = fill_nonces(page, placeholder, next_nonce);
    // A page without this placeholder leaves the directive alone and does not create it.
    if (nonces.empty()) continue;
    Directive& d = directive(directives, name);
    for (std::uint64_t n : nonces) d.sources.push_back("'nonce-" + std::to_string(n) + "'");
  }
  if (!script_hashes.empty()) {
    Directive& d = directive(directives, "script-src");
    // Added verbatim, so each hash must arrive in policy form with its single quotes.
    for (std::string_view h : script_hashes) d.sources.emplace_back(h);
  }
  std::string policy = join_policy(directives);
  // Braced initialisers run left to right, so the policy is read for the page before it is moved
  // out.
  return {insert_policy_element(page, policy), std::move(policy)};
}

}  // namespace pixtrove::shell
