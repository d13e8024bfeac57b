/*
 * Compares the output of sanitize_html and markdown_to_html with exact expected strings, so an
 * added tag, a changed attribute order or a lost line break fails a case. sanitize_html gives back
 * a plain string and has no way to report an error, while markdown_to_html gives a result that
 * holds either HTML or an error message. The Markdown cases also show the cleaning rules at work
 * on rendered output: scripts vanish and links gain their rel. The remaining tests push nesting
 * depth and input size to their limits. No test leaves state for another, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/stack_thread.h"
#include "services/common/markdown.h"

using pixtrove::markdown_to_html;
using pixtrove::sanitize_html;

// Expected strings include what parsing and writing back add: a table row gains its tbody, and a
// link gets its own rel even when its href is dropped. In the per-element case colspan and align
// stay on the td while bgcolor goes, which shows that attributes are judged one by one.
TEST(SanitizeHtml, keeps_only_allowed_elements_attributes_and_schemes) {
  struct Case {
    // Used only as the failure message, so a broken row can be found.
    const char* name;
    const char* html;
    const char* expected;
  } cases[] = {
      {"script goes with its content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"style goes with its content", "<style>p{}</style><b>x</b>", "<b>x</b>"},
      {"svg script goes too", "<svg><script>alert(1)</script></svg>ok", "ok"},
      {"unknown element keeps its content", "<p><font color=red>hi</font></p>", "<p>hi</p>"},
      {"form elements are unwrapped", "<form action=x><button>go</button></form>", "go"},
      {"iframe leaves nothing to run", "<iframe src=\"https://e.example\"></iframe>", ""},
      {"event attributes go", "<img src=\"a.png\" onerror=\"alert(1)\" alt=\"A\">", "<img src=\"a.png\" alt=\"A\">"},
      {"style and class attributes go", "<div class=\"c\" style=\"color:red\" id=\"i\">x</div>", "<div>x</div>"},
      {"lang and title are global", "<span lang=\"de\" title=\"t\">x</span>", "<span lang=\"de\" title=\"t\">x</span>"},
      {"javascript link loses href", "<a href=\"javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"hidden javascript scheme", "<a href=\" java\tscript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"entity-encoded javascript", "<a href=\"&#106;avascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"upper-case javascript", "<a href=\"JAVASCRIPT:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"data image goes", "<img src=\"data:image/png;base64,AAAA\">", "<img>"},
      {"mailto stays", "<a href=\"mailto:a@b.c\">m</a>", "<a href=\"mailto:a@b.c\" rel=\"noopener noreferrer\">m</a>"},
      {"relative link stays", "<a href=\"notes/2.html\">n</a>", "<a href=\"notes/2.html\" rel=\"noopener noreferrer\">n</a>"},
      {"rel and target are replaced", "<a href=\"https://x.example\" rel=\"opener\" target=\"_blank\">x</a>",
       "<a href=\"https://x.example\" rel=\"noopener noreferrer\">x</a>"},
      {"per-element attributes", "<table><tr><td colspan=\"2\" align=\"left\" bgcolor=\"red\">x</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\" align=\"left\">x</td></tr></tbody></table>"},
      {"attributes of one element are not another's", "<p align=\"left\" width=\"3\">x</p><hr width=\"3\" noshade>",
       "<p>x</p><hr width=\"3\">"},
      {"table attributes in a table",
       "<table summary=\"s\" border=\"1\"><tr><th scope=\"col\" colspan=\"2\">h</th></tr></table>",
       "<table summary=\"s\"><tbody><tr><th scope=\"col\" colspan=\"2\">h</th></tr></tbody></table>"},
      {"ol start and del cite", "<ol start=\"3\" type=\"a\"><li><del cite=\"https://x.example\">d</del></li></ol>",
       "<ol start=\"3\"><li><del cite=\"https://x.example\">d</del></li></ol>"},
      {"blockquote cite with bad scheme", "<blockquote cite=\"vbscript:x\">q</blockquote>", "<blockquote>q</blockquote>"},
      {"details and summary stay", "<details><summary>s</summary>d</details>", "<details><summary>s</summary>d</details>"},
      {"less-known allowed elements", "<center><tt>t</tt><strike>s</strike><acronym>a</acronym><wbr></center>",
       "<center><tt>t</tt><strike>s</strike><acronym>a</acronym><wbr></center>"},
      {"comments go", "<p>a<!-- secret -->b</p>", "<p>ab</p>"},
      {"text is re-escaped", "<p>&lt;script&gt;x&amp;y</p>", "<p>&lt;script&gt;x&amp;y</p>"},
      {"attribute quotes are escaped", "<abbr title='a\"b'>x</abbr>", "<abbr title=\"a&quot;b\">x</abbr>"},
      {"textarea content stays inert text", "<textarea><img src=x onerror=alert(1)></textarea>",
       "&lt;img src=x onerror=alert(1)&gt;"},
      {"leading break of pre survives", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_html(c.html), c.expected) << c.name;
  }
}

// A browser skips every control and space before an address's scheme, and nothing
// else: javascript: behind any of them is still javascript:, while any other first
// character makes the address relative or of a scheme of its own. Every ASCII
// character goes in as a character reference, so quotes and ampersands can lead too.
TEST(SanitizeHtml, only_controls_and_spaces_before_a_scheme_are_skipped) {
  // Looks for the attribute name rather than the address, since a refused link still comes back as
  // an a element with rel. Lead 34 becomes &#34; in the markup, so the quote is part of the value
  // instead of ending it.
  const auto href_kept = [](int lead, const char* url) {
    const std::string html = "<a href=\"&#" + std::to_string(lead) + ";" + url + "\">x</a>";
    return sanitize_html(html).find(" href=") != std::string::npos;
  };
  // Starts at 1 because an HTML parser turns &#0; into U+FFFD, which is not the character meant.
  for (int lead = 1; lead < 0x80; ++lead) {
    // Covers 1 to 32. DEL (127) is a control too but falls outside, so it counts as an ordinary
    // first character.
    const bool skipped = lead <= ' ';
    // A letter joins the scheme: x gives xjavascript: and xhttps:, both unknown schemes, so both
    // addresses are dropped.
    const bool letter = std::isalpha(lead) != 0;
    // Kept only where the lead makes the address relative: / gives a path, and 1 cannot begin a
    // scheme.
    EXPECT_EQ(href_kept(lead, "javascript:alert(1)"), !skipped && !letter) << "lead " << lead;
    // Lost only behind a letter: a skipped lead leaves plain https:, any other makes a relative
    // address.
    EXPECT_EQ(href_kept(lead, "https://x.example/"), skipped || !letter) << "lead " << lead;
  }
}

// Cleaned HTML is parsed again by whoever shows it. If a second pass changed it, that reader could
// build a different tree from the one that was cleaned, so the inputs use misnested tags, implied
// table parts and text that is raw in one context but markup in another.
TEST(SanitizeHtml, output_is_stable_when_cleaned_again) {
  const char* inputs[] = {
      "<p>a<b>b<i>c</p>d",
      "<table><td>x<tr><td>y</table>",
      "<pre>\nkeep</pre>",
      "<svg><p><style><img src=x onerror=alert(1)></style></p></svg>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
  };
  for (const char* input : inputs) {
    std::string once = sanitize_html(input);
    EXPECT_EQ(sanitize_html(once), once) << input;
    // Matches a live tag only; an image written out as text begins with &lt;img and passes.
    EXPECT_EQ(once.find("<img"), std::string::npos) << input;
  }
}

// Line breaks count as well: the removed script leaves the break that followed it, hence the empty
// line between the two paragraphs.
TEST(MarkdownToHtml, renders_with_tables_strikethrough_and_smart_punctuation) {
  struct Case {
    const char* name;
    const char* markdown;
    const char* expected;
  } cases[] = {
      {"aligned table keeps the table, not the alignment", "| a | b |\n|:--|--:|\n| 1 | 2 |\n",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n"
       "</tbody>\n</table>\n"},
      {"fenced code loses its language class", "```rust\nlet x = 1;\n```\n", "<pre><code>let x = 1;\n</code></pre>\n"},
      {"two hyphens give an en dash", "a -- b\n", "<p>a \xE2\x80\x93 b</p>\n"},
      {"three hyphens and dots", "a --- b...\n", "<p>a \xE2\x80\x94 b\xE2\x80\xA6</p>\n"},
      {"quotes become typographic", "\"hi\" it's\n", "<p>\xE2\x80\x9Chi\xE2\x80\x9D it\xE2\x80\x99s</p>\n"},
      {"double tildes give del", "~~gone~~\n", "<p><del>gone</del></p>\n"},
      {"single tildes stay text", "~1~ to ~2~ and ~~gone~~\n", "<p>~1~ to ~2~ and <del>gone</del></p>\n"},
      {"raw script disappears with its content", "text\n\n<script>alert(1)</script>\n\nmore\n",
       "<p>text</p>\n\n<p>more</p>\n"},
      {"javascript link loses its href", "[x](javascript:alert(1))\n", "<p><a rel=\"noopener noreferrer\">x</a></p>\n"},
      {"web link gets rel", "[x](https://example.com/a?b=1)\n",
       "<p><a href=\"https://example.com/a?b=1\" rel=\"noopener noreferrer\">x</a></p>\n"},
      {"task lists stay off", "- [x] done\n", "<ul>\n<li>[x] done</li>\n</ul>\n"},
      {"footnotes stay off: a plain reference link", "a[^1]\n\n[^1]: note\n",
       "<p>a<a href=\"note\" rel=\"noopener noreferrer\">^1</a></p>\n"},
  };
  for (const auto& c : cases) {
    // An error turns into "(failed)", which no row expects, so it shows as a mismatch and the
    // remaining rows still run.
    EXPECT_EQ(markdown_to_html(c.markdown).value_or("(failed)"), c.expected) << c.name;
  }
}

// Nesting far past any stack: the answer is a clear error or the cleaned HTML, and
// the process lives.
TEST(MarkdownToHtml, deep_nesting_is_refused_without_overflowing_the_stack) {
  // Lists, block quotes, raw block tags and mixed tags each reach the depth by another route. In
  // the last, </x> matches no open element and closes nothing, so the depth keeps growing.
  const std::string deep[] = {
      [] { std::string s; for (int i = 0; i < 10000; ++i) s += "- "; return s + "x\n"; }(),
      std::string(10000, '>') + " x\n",
      [] { std::string s; for (int i = 0; i < 10000; ++i) s += "<div>"; return s + "x\n"; }(),
      [] { std::string s; for (int i = 0; i < 10000; ++i) s += "<span><div></x>"; return s; }(),
  };
  for (const auto& text : deep) {
    auto html = markdown_to_html(text);
    // Must stop here on success, as the next line reads the error; only the first 20 characters of
    // the input are printed.
    ASSERT_FALSE(html.ok()) << text.substr(0, 20);
    EXPECT_EQ(html.error().message(), "Invalid argument: Markdown nested deeper than 512 levels");
  }
  // Just within the limit it renders.
  std::string quotes;
  for (int i = 0; i < 100; ++i) quotes += ">";
  // Each > opens one block quote, so this is 100 levels against the 512 named in the message.
  EXPECT_TRUE(markdown_to_html(quotes + " x\n").ok());
}

TEST(SanitizeHtml, any_depth_is_walked_without_recursion) {
  // On a small stack, deeper than a recursive walk (or the parser's own recursive
  // release of its tree) survives; the parser itself is slow with depth, so the
  // depth stays modest.
  std::string html;
  for (int i = 0; i < 3000; ++i) html += "<span>";
  html += "x";
  std::string clean;
  // 128 KiB over 3000 levels leaves about 43 bytes a level, too little for a call frame each. The
  // lambda fills clean by reference, so it must have ended when this call returns.
  ASSERT_TRUE(pixtrove::run_on_stack_thread(128 * 1024, [&] { clean = sanitize_html(html); }).ok());
  // Twelve characters are two opening tags; the next check finds the innermost text with its
  // closing tags, so the depth was not cut off.
  EXPECT_EQ(clean.substr(0, 12), "<span><span>");
  EXPECT_NE(clean.find("x</span></span>"), std::string::npos);
}

TEST(MarkdownToHtml, many_straight_quotes_do_not_hold_the_thread) {
  // Quadratic in the renderer's smart punctuation: 1 MiB of quotes would take hours.
  const std::string quotes(1024 * 1024, '"');
  auto html = markdown_to_html(quotes);
  ASSERT_TRUE(html.ok());
  // Three characters of <p> and six quotes, still straight and unescaped. A typographic quote
  // takes three bytes and would not match.
  EXPECT_EQ(html->substr(0, 9), "<p>\"\"\"\"\"\"");
  // Few quotes still become typographic ones.
  EXPECT_EQ(markdown_to_html("\"a\" -- b...").value_or(""), "<p>\u201ca\u201d \u2013 b\u2026</p>\n");
  // One byte over. The quotes above were exactly 1048576 bytes and were accepted, so the limit
  // itself is allowed.
  auto too_long = markdown_to_html(std::string(1024 * 1024 + 1, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "Invalid argument: Markdown text larger than 1048576 bytes");
}
