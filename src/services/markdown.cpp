/*
 * Turns Markdown into HTML that is limited to listed elements, attributes and address schemes.
 * Markdown is first rendered with its raw HTML intact, then that text is parsed into a tree and
 * written out anew from the tree, so markup from the notes and markup from the renderer pass the
 * same lists. HTML that did not start as Markdown can enter at the second step directly. Each call
 * has its own parser, tree and output string; the registration of the Markdown extensions is the
 * one thing that calls share.
 */
#include "services/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>

namespace pixtrove {
namespace {

// Names are compared exactly and reach the lookup in lower case, so entries must be lower case
// too. An element missing here loses its tags but not its content: "<form><b>x</b></form>" becomes
// "<b>x</b>".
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
  // An initializer_list does not own its elements. The rows work because the table below is
  // brace-initialised in place and lives as long as the program.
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

// Lower case without the colon, as url_scheme answers. "data" and "javascript" are absent, so an
// inline image loses its src.
constexpr std::array kAllowedSchemes = {
    "bitcoin", "ftp",  "ftps",   "geo",  "http",  "https", "im",   "irc",         "ircs",
    "magnet",  "mailto", "mms",  "mx",   "news",  "nntp",  "openpgp4fpr", "sip",  "sms",
    "smsto",   "ssh",  "tel",    "url",  "webcal", "wtai", "xmpp",
};

// Written without content or an end tag. An element added to the allow-list that HTML defines as
// void belongs here as well, or it would get an end tag.
constexpr std::array kVoidElements = {"area", "br", "col", "hr", "img", "wbr"};

template <typename List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool attribute_allowed(std::string_view element, std::string_view attribute) {
  if (attribute == "lang" || attribute == "title") return true;
  for (const auto& entry : kAllowedAttributes) {
    // The first row of an element decides, so a second row for the same element would never be
    // reached.
    if (entry.element == element) return contains(entry.attributes, attribute);
  }
  return false;
}

// The scheme as a browser would see it: surrounding controls and spaces and any
// tab or line break inside do not hide it ("java\tscript:" is javascript:).
std::optional<std::string> url_scheme(std::string_view url) {
  std::string cleaned;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  auto first = cleaned.find_first_not_of(std::string_view("\0 \x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f"
                                                          "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                                                          32));
  if (first == std::string::npos) return std::nullopt;
  std::string scheme;
  for (std::size_t i = first; i < cleaned.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(cleaned[i]);
    if (c == ':') return scheme.empty() ? std::nullopt : std::optional(scheme);
    bool letter = std::isalpha(c) != 0;
    // A character that no scheme can hold, met before a colon, makes the address relative:
    // "docs/a:b" stops at the slash, "12:30" at its first digit.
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

// The parser has already decoded character references, so text must be escaped again: "&lt;b&gt;"
// arrives as "<b>" and would otherwise leave as a real tag. Single quotes can stay because
// attribute values are written in double quotes.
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
  // The parser has no name for an unknown tag, so it is cut from the source text: "<Foo-Bar x=1>"
  // gives "foo-bar". The piece points into the parsed input, which must still be alive here.
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? piece.data : "", piece.length);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

class Cleaner {
 public:
  std::string take() { return std::move(out_); }

  void children(const GumboVector& nodes, bool in_pre) {
    for (unsigned i = 0; i < nodes.length; ++i) {
      const auto* node = static_cast<const GumboNode*>(nodes.data[i]);
      // The parser drops one line break right after <pre>; keep a leading one.
      bool leading_break = in_pre && i == 0 && (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) &&
                           node->v.text.text[0] == '\n';
      // "<pre>\n\nx" is parsed to "\nx"; written back with one break, it would lose that one too
      // when parsed again.
      if (leading_break) out_ += '\n';
      this->node(*node);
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

 private:
  void element(const GumboElement& element) {
    std::string name = element_name(element);
    // Tested before the allow-list, because unwrapping these would turn their code into visible
    // text.
    if (name == "script" || name == "style") return;
    // The namespace counts as well as the name: an "a" inside an SVG is unwrapped although "a" is
    // listed.
    bool kept = element.tag_namespace == GUMBO_NAMESPACE_HTML && contains(kAllowedElements, name);
    if (!kept) {
      children(element.children, false);
      return;
    }
    out_ += '<';
    out_ += name;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      std::string_view attr_name = attribute->name;
      if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !attribute_allowed(name, attr_name)) continue;
      bool is_url = attr_name == "href" || attr_name == "src" || attr_name == "cite";
      // Only the attribute goes, the element stays: a link with a "javascript:" href and a title
      // keeps its title. The value is already decoded, so a scheme spelled with character
      // references is recognised too.
      if (is_url && !url_allowed(attribute->value)) continue;
      out_ += ' ';
      out_ += attr_name;
      out_ += "=\"";
      append_escaped(out_, attribute->value, true);
      out_ += '"';
    }
    // "rel" is not an allowed attribute, so the source cannot supply a second one.
    if (name == "a") out_ += " rel=\"noopener noreferrer\"";
    out_ += '>';
    if (contains(kVoidElements, name)) return;
    children(element.children, name == "pre");
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  std::string out_;
};

}  // namespace

std::string sanitize_html(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  // Parsed as content of a body, the fragment's nodes become children of a root element that the
  // parser adds; the walk below therefore starts at the root's children and never writes the root.
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // The deleter refers to `options`, which must be declared first so that it outlives the tree. A
  // failed parse leaves the result empty.
  std::unique_ptr<GumboOutput, std::function<void(GumboOutput*)>> output(
      gumbo_parse_with_options(&options, html.data(), html.size()),
      [&options](GumboOutput* o) { gumbo_destroy_output(&options, o); });
  Cleaner cleaner;
  if (output && output->root && output->root->type == GUMBO_NODE_ELEMENT) {
    cleaner.children(output->root->v.element.children, false);
  }
  return cleaner.take();
}

std::string markdown_to_html(std::string_view markdown) {
  static std::once_flag registered;
  // Extensions are looked up by name in a registry of the whole process, so registration must
  // finish before the first lookup, also when two threads arrive together.
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);

  // Raw HTML is let through here on purpose: the allow-list below is what keeps
  // the result safe, and notes may use harmless markup such as <details>.
  const int options = CMARK_OPT_UNSAFE | CMARK_OPT_SMART | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES |
                      CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE;
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
  for (const char* name : {"table", "strikethrough"}) {
    // An extension that is not found is skipped, and its syntax then stays ordinary text.
    if (auto* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(cmark_parser_finish(parser.get()), cmark_node_free);
  // The extension list belongs to the parser, which must outlive this call. The options are passed
  // again because raw HTML is let through or left out at rendering, not at parsing.
  char* rendered = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string html = rendered ? rendered : "";
  // The text comes from the library's allocator and is the caller's to free, so it is copied into
  // `html` first.
  cmark_get_default_mem_allocator()->free(rendered);
  return sanitize_html(html);
}

}  // namespace pixtrove
