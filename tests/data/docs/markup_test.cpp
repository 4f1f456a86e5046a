/*
 * Runs two converters, HTML to text and RTF to text, over small inputs and compares the whole
 * output. Both tests share one case type and the same loop, so a new rule is covered by adding a
 * row. The cases fix the order of decoding, which tags or groups are dropped with their content,
 * and how white space and character references come out.
 */
#include "data/docs/markup.h"

#include <gtest/gtest.h>

namespace velmoran::data::docs {
namespace {

// The name is what a failing row prints, so it should say which rule the row is about.
struct Case {
    std::string_view name, input, expected;
};

TEST(HtmlToText, ScansTagsAndText) {
    // Tags match by prefix: <pre> and <param> break the line as <p> does, and <thead> opens a cell
    // as <th> does. References are decoded once, with &amp; last, so "&amp;lt;" ends as "&lt;" and
    // not as "<". The number 1114112 is 0x110000, one past the last code point, and becomes U+FFFD
    // like zero and a surrogate.
    const Case cases[] = {
        {"paragraphs and script", "<p>Hello &amp; <b>world</b></p><script>if (a < b) x();</script><p>Bye",
         "Hello & world\nBye"},
        {"unclosed style", "before<style>body{} after", "before"},
        {"upper case", "one<BR>two<SCRIPT>hidden</SCRIPT>three", "one\ntwothree"},
        {"cells", "<table><tr><td>a</td><td>b</td></tr></table>", "| a | b"},
        {"amp decoded last", "&amp;nbsp; &amp;lt;", "&nbsp; &lt;"},
        {"comment ends at its first >", "<!-- a > b -->c", "b -->c"},
        {"p at the very end", "x<p", "x"},
        {"prefix rules", "<pre>a</pre><param>b<thead>c<divx>d", "a\nb | c\nd"},
        {"white space folded", "  a \t\u3000 b  \n\n  c ", "a b\nc"},
        {"svg skipped", "<svg><text>t</text></svg>after", "after"},
        // Mended: numeric and HTML 4 named references are decoded too.
        {"numeric references", "caf&#233; caf&#xE9; &#X1F600; &#0; &#xD800; &#1114112;",
         "caf\u00E9 caf\u00E9 \U0001F600 \uFFFD \uFFFD \uFFFD"},
        {"named references", "&eacute;t&eacute; &euro;5 &copy; &unknown; &amp",
         "\u00E9t\u00E9 \u20AC5 \u00A9 &unknown; &amp"},
        {"nbsp is a plain space", "a&nbsp;&nbsp;b", "a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html_to_text(c.input), c.expected) << c.name;
}

TEST(RtfToText, GroupsControlWordsAndDestinations) {
    const Case cases[] = {
        {"font table skipped", "{\\rtf1{\\fonttbl{\\f0 Arial;}}Hello\\par World}", "Hello\nWorld"},
        {"escaped braces", "{\\rtf1 \\{braces\\}}", "{braces}"},
        {"info group ends at its brace", "{\\rtf1{\\info{\\title T}}Body}", "Body"},
        {"tab and line", "{a\\tab b\\line c}", "a\tb\nc"},
        {"delimiter space consumed", "{\\b bold\\b0  two}", "bold two"},
        {"optional hyphen drops the next character", "{co\\-xop}", "coop"},
        {"other destinations stay", "{\\*\\generator Writer;}text", "Writer;text"},
        {"header and footer", "{{\\header H}{\\footer F}body}", "body"},
        {"line breaks in the source ignored", "{a\r\nb}", "ab"},
        // Mended: "\'hh" through the code page, "\uN" as its character with its fallback skipped.
        {"cp1252 escapes", "{\\rtf1\\ansi caf\\'e9 \\'93q\\'94}", "caf\u00E9 \u201Cq\u201D"},
        {"other code page", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\u041F\u0440\u0438"},
        {"double-byte code page", "{\\rtf1\\ansicpg932 \\'93\\'fa\\'96\\'7b}", "\u65E5\u672C"},
        {"unicode with fallback", "{caf\\u233?s}", "caf\u00E9s"},
        {"negative unicode", "{\\u-3913?}", "\uF0B7"},
        {"surrogate pair", "{\\u-10179?\\u-8704?}", "\U0001F600"},
        {"lone surrogate", "{\\u-10179?x}", "\uFFFDx"},
        {"uc sets the fallback length", "{\\uc2\\u233\\'e9\\'65z}", "\u00E9z"},
        {"uc scoped to its group", "{{\\uc0 \\u233}\\u233?z}", "\u00E9\u00E9z"},
        {"uc zero keeps the fallback", "{\\uc0\\u233 e}", "\u00E9e"},
        {"multi-byte characters stay whole", "{\\\u00E9x\\u233\u00E9y}", "x\u00E9y"},
        {"fallback stops at a brace", "{\\uc3\\u233?}tail", "\u00E9tail"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtf_to_text(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace velmoran::data::docs
