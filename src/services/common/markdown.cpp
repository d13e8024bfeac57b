#include "services/common/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace pixtrove {
namespace {

constexpr std::array kAllowedElements = {
    "a",       "abbr",   "acronym", "area",   "article",    "aside",  "b",      "bdi",
    "bdo",     "blockquote", "br",  "caption", "center",    "cite",   "code",   "col",
    "colgroup", "data",  "dd",      "del",    "details",    "dfn",    "div",    "dl",
    "dt",      "em",     "figcaption", "figure", "footer",  "h1",     "h2",     "h3",
    "h4",      "h5",     "h6",      "header", "hgroup",     "hr",     "i",      "img",
    "ins",     "kbd",    "li",      "map",    "mark",       "nav",    "ol",     "p",
    "pre",     "q",      "rp",      "rt",     "rtc",        "ruby",   "s",      "samp",
    "small",   "span",   "strike",  "strong", "sub",        "summary", "sup",   "table",
    "tbody",   "td",     "th",      "thead",  "time",       "tr",     "tt",     "u",
    "ul",      "var",    "wbr",
};

struct ElementAttributes {
  const char* element;
  std::initializer_list<const char*> attributes;
};

const std::array<ElementAttributes, 17> kAllowedAttributes = {{
    {"a", {"href", "hreflang"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"q", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"ins", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "width"}},
    {"ol", {"start"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"thead", {"align", "char", "charoff"}},
    {"tr", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
}};

constexpr std::array kAllowedSchemes = {
    "bitcoin", "ftp",  "ftps",   "geo",  "http",  "https", "im",   "irc",         "ircs",
    "magnet",  "mailto", "mms",  "mx",   "news",  "nntp",  "openpgp4fpr", "sip",  "sms",
    "smsto",   "ssh",  "tel",    "url",  "webcal", "wtai", "xmpp",
};

constexpr std::array kVoidElements = {"area", "br", "col", "hr", "img", "wbr"};
constexpr std::array kOtherVoidElements = {"base", "embed", "input", "link", "meta", "param", "source", "track",
                                           "keygen", "basefont", "bgsound", "frame", "image", "menuitem"};
constexpr std::array kRawTextElements = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                                         "noframes", "noscript", "plaintext"};
constexpr std::array kSelfClosingSiblings = {"p", "li", "dt", "dd", "tr", "td", "th", "option"};

// Limits that keep one call short: the renderer's quote pairing is quadratic in the
// number of quote marks, and the HTML parser slows with depth.
constexpr std::size_t kMaxMarkdownBytes = 1024 * 1024;
constexpr std::size_t kMaxSmartQuotes = 4096;
constexpr std::size_t kMaxHtmlDepth = 512;

template <typename List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool attribute_allowed(std::string_view element, std::string_view attribute) {
  if (attribute == "lang" || attribute == "title") return true;
  for (const auto& entry : kAllowedAttributes) {
    if (entry.element == element) return contains(entry.attributes, attribute);
  }
  return false;
}

// The scheme as a browser would see it: leading controls and spaces (every byte up
// to U+0020) and any tab or line break inside do not hide it ("java\tscript:" is
// javascript:).
std::optional<std::string> url_scheme(std::string_view url) {
  std::string cleaned;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const auto first = std::find_if(cleaned.begin(), cleaned.end(), [](unsigned char c) { return c > ' '; });
  std::string scheme;
  for (auto at = first; at != cleaned.end(); ++at) {
    unsigned char c = static_cast<unsigned char>(*at);
    if (c == ':') return scheme.empty() ? std::nullopt : std::optional(scheme);
    bool letter = std::isalpha(c) != 0;
    if (!(letter || (!scheme.empty() && (std::isdigit(c) || c == '+' || c == '-' || c == '.')))) {
      return std::nullopt;
    }
    scheme += static_cast<char>(std::tolower(c));
  }
  return std::nullopt;
}

bool url_allowed(std::string_view url) {
  auto scheme = url_scheme(url);
  return !scheme || contains(kAllowedSchemes, *scheme);  // relative addresses stay
}

void append_escaped(std::string& out, std::string_view text, bool in_attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += in_attribute ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
}

std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? piece.data : "", piece.length);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Walks the parsed tree with a stack of its own, so no nesting can exhaust the
// thread's stack.
class Cleaner {
 public:
  std::string take() { return std::move(out_); }

  void children(const GumboVector& nodes) {
    push_children(nodes, false);
    while (!stack_.empty()) {
      Step step = stack_.back();
      stack_.pop_back();
      if (step.node == nullptr) {
        out_ += step.closing;
        continue;
      }
      if (step.leading_break) out_ += '\n';
      node(*step.node);
    }
  }

 private:
  struct Step {
    const GumboNode* node = nullptr;  // null: write `closing`
    bool leading_break = false;
    std::string closing;
  };

  // Children go on the stack last first, so the first comes off first.
  void push_children(const GumboVector& nodes, bool in_pre) {
    for (unsigned i = nodes.length; i-- > 0;) {
      const auto* child = static_cast<const GumboNode*>(nodes.data[i]);
      // The parser drops one line break right after <pre>; keep a leading one.
      bool leading_break = in_pre && i == 0 &&
                           (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) &&
                           child->v.text.text[0] == '\n';
      stack_.push_back(Step{child, leading_break, {}});
    }
  }

  void node(const GumboNode& node) {
    switch (node.type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        append_escaped(out_, node.v.text.text, false);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(node.v.element);
        break;
      default:  // comments and documents
        break;
    }
  }

  void element(const GumboElement& element) {
    std::string name = element_name(element);
    if (name == "script" || name == "style") return;
    bool kept = element.tag_namespace == GUMBO_NAMESPACE_HTML && contains(kAllowedElements, name);
    if (!kept) {
      push_children(element.children, false);
      return;
    }
    out_ += '<';
    out_ += name;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      std::string_view attr_name = attribute->name;
      if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !attribute_allowed(name, attr_name)) continue;
      bool is_url = attr_name == "href" || attr_name == "src" || attr_name == "cite";
      if (is_url && !url_allowed(attribute->value)) continue;
      out_ += ' ';
      out_ += attr_name;
      out_ += "=\"";
      append_escaped(out_, attribute->value, true);
      out_ += '"';
    }
    if (name == "a") out_ += " rel=\"noopener noreferrer\"";
    out_ += '>';
    if (contains(kVoidElements, name)) return;
    stack_.push_back(Step{nullptr, false, "</" + name + ">"});
    push_children(element.children, name == "pre");
  }

  std::string out_;
  std::vector<Step> stack_;
};

// Every allocation of one parse, freed together: the library's own release of the
// tree recurses once per level.
class ParseArena {
 public:
  ~ParseArena() {
    for (void* block : blocks_) std::free(block);
  }
  static void* allocate(void* self, size_t size) {
    void* block = std::malloc(size);
    if (block) static_cast<ParseArena*>(self)->blocks_.insert(block);
    return block;
  }
  static void release(void* self, void* block) {
    if (block && static_cast<ParseArena*>(self)->blocks_.erase(block)) std::free(block);
  }

 private:
  std::unordered_set<void*> blocks_;
};

// How deep the parser's tree can get from this HTML, counted from its tags without
// building it: start tags open, end tags close up to their match (a stray one closes
// nothing), void and self-closed tags and comments leave the depth alone. Raw-text
// elements are skipped to their end tag.
std::size_t html_nesting_depth(std::string_view html) {
  std::vector<std::string> open;
  std::size_t deepest = 0;
  auto lower_name_at = [&](std::size_t pos) {
    std::string name;
    while (pos < html.size() && (std::isalnum(static_cast<unsigned char>(html[pos])) || html[pos] == '-')) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[pos++])));
    }
    return name;
  };
  for (std::size_t pos = html.find('<'); pos != std::string_view::npos; pos = html.find('<', pos + 1)) {
    if (html.compare(pos, 4, "<!--") == 0) {
      pos = html.find("-->", pos + 4);
      if (pos == std::string_view::npos) break;
      continue;
    }
    const bool closing = pos + 1 < html.size() && html[pos + 1] == '/';
    const std::string name = lower_name_at(pos + (closing ? 2 : 1));
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) continue;
    const auto end = html.find('>', pos);
    if (end == std::string_view::npos) break;
    if (closing) {
      auto match = std::find(open.rbegin(), open.rend(), name);
      if (match != open.rend()) open.erase(std::next(match).base(), open.end());
      pos = end;
      continue;
    }
    if (contains(kRawTextElements, name)) {
      const auto close = html.find("</", end);  // approximate: the parser ends them at their end tag
      pos = close == std::string_view::npos ? html.size() - 1 : close;
      continue;
    }
    pos = end;
    if (contains(kVoidElements, name) || contains(kOtherVoidElements, name) || html[end - 1] == '/') continue;
    // Elements that close an open one of their kind, as lists and tables write them.
    if (!open.empty() && open.back() == name && contains(kSelfClosingSiblings, name)) continue;
    open.push_back(name);
    deepest = std::max(deepest, open.size());
  }
  return deepest;
}

}  // namespace

std::string sanitize_html(std::string_view html) {
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::release;
  options.userdata = &arena;
  // The arena frees the tree; the library's own release would recurse through it.
  const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  Cleaner cleaner;
  if (output && output->root && output->root->type == GUMBO_NODE_ELEMENT) {
    cleaner.children(output->root->v.element.children);
  }
  return cleaner.take();
}

Result<std::string> markdown_to_html(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
  if (markdown.size() > kMaxMarkdownBytes) {
    return AppError::invalid_argument("Markdown text larger than " + std::to_string(kMaxMarkdownBytes) + " bytes");
  }

  // Raw HTML is let through here on purpose: the allow-list below is what keeps
  // the result safe, and notes may use harmless markup such as <details>.
  int options = CMARK_OPT_UNSAFE | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE;
  // Typographic quotes cost the renderer time quadratic in the quote marks; a text
  // with very many of them keeps its straight quotes (and dashes and dots).
  const auto quotes = std::count_if(markdown.begin(), markdown.end(), [](char c) { return c == '"' || c == '\''; });
  if (static_cast<std::size_t>(quotes) <= kMaxSmartQuotes) options |= CMARK_OPT_SMART;
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
  for (const char* name : {"table", "strikethrough"}) {
    if (auto* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(cmark_parser_finish(parser.get()), cmark_node_free);
  char* rendered = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string html = rendered ? rendered : "";
  cmark_get_default_mem_allocator()->free(rendered);
  if (html_nesting_depth(html) > kMaxHtmlDepth) {
    return AppError::invalid_argument("Markdown nested deeper than " + std::to_string(kMaxHtmlDepth) + " levels");
  }
  return sanitize_html(html);
}

}  // namespace pixtrove
