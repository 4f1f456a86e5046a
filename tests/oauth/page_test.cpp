/*
 * Checks the HTML a browser gets at the end of a sign-in, at two levels: whole pages built from a
 * ResultPage and an app name, and the escaping of single strings. The golden cases compare against
 * stored fixture files, so a change to the page's markup needs the fixtures changed too. The
 * button and escaping cases carry their expected text here.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oauth/loopback.h"
#include "support.h"

namespace velmoran::oauth {
namespace {

using testing::read_fixture;

TEST(OauthResultPage, MatchesTheGoldenPagesByteForByte) {
    struct Case {
        std::string_view file;
        ResultPage page;
    };
    const Case cases[] = {
        {"ok_detail.html", {"GitHub connected", "Velmoran can now read your repositories.", "octocat", true}},
        {"ok_plain.html", {"Signed in", "Your connector is ready to use.", std::nullopt, true}},
        {"bad_detail.html",
         {"GitHub was not connected", "The server answered: access_denied.", "o'neil<b>", false}},
        {"bad_plain.html",
         {"R&amp;D was not connected", "The server said \"no\" & <b>left</b>.", std::nullopt, false}},
    };
    for (const auto& c : cases) {
        const std::string golden = read_fixture(c.file);
        // read_fixture gives an empty string for a file it cannot open, so this stops with the
        // file's name before a pointless comparison.
        ASSERT_FALSE(golden.empty()) << c.file;
        EXPECT_EQ(sign_in_result_page(c.page, "velmoran"), golden) << c.file;
    }
}

TEST(OauthResultPage, ButtonLeadsToTheShortNameOfTheApp) {
    const ResultPage page{"Signed in", "Ready.", std::nullopt, true};
    EXPECT_NE(sign_in_result_page(page, "velmoran-dev")
                  .find("<a class=\"button\" href=\"velmoran-dev://open\">Back to Velmoran</a>\n"),
              std::string::npos);
}

TEST(OauthResultPage, EscapesTheFourMarkupCharactersAndNothingElse) {
    struct Case {
        std::string_view input, expected;
    };
    // Entities already in the input are escaped again, so "&amp;" becomes "&amp;amp;", but the
    // ampersands that escaping adds are not: a quote gives "&quot;", never "&amp;quot;".
    const Case cases[] = {
        {"a & b", "a &amp; b"},
        {"<script>", "&lt;script&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"&amp;", "&amp;amp;"},
        {"&<>\"", "&amp;&lt;&gt;&quot;"},
        {"Settings \u2192 Connectors \u00b7 \u00e9", "Settings \u2192 Connectors \u00b7 \u00e9"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_html(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace velmoran::oauth
