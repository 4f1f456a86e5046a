// The connector commands as the frontend calls them: the list, the four choices with their texts and
// orders, argument refusals, and stopping a browser sign-in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "connectors/support.h"
#include "mcp/mcp.h"

namespace velmoran::connectors_test {
namespace {

// Reads in binary so the bytes can be compared exactly. A path that can't be opened gives an empty
// string, not an error, so the caller has to check for that itself.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares whole JSON texts, not parsed values, so a changed key order, a lost field or different
// spacing fails as surely as a wrong value. The choice is made on one record of three, which also
// shows that the other two come through it untouched.
TEST(ConnectorsList, ASeededListOfEveryKindComesBackExactlyAfterAChoice) {
    TestApp t;
    seed(t, list_of({kGitHub, kCustom, kLocal}));
    EXPECT_EQ(t.invoke("connectors_list"), list_of({kGitHub, kCustom, kLocal}));
    EXPECT_EQ(
        t.invoke("connector_allow_risky", R"({"id":"github","account":"octo","allow":true})"),
        R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"allowRisky":true})");
    const std::string golden = read_file(VELMORAN_TEST_FIXTURES "/connectors/after_allow_risky.json");
    // An unreadable fixture reads as an empty string. Stopping here reports that directly instead
    // of as two puzzling mismatches below.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(t.invoke("connectors_list"), golden);
    // The reply of the list command and the stored text are checked separately, since a change
    // could show in one and not reach the other.
    EXPECT_EQ(stored(t), golden);
}

// This record and the three below carry only the keys their cases need. Replies are compared as
// text, so the keys here must stand in the order in which the app writes them.
constexpr std::string_view kRisky = R"({"id":"github","account":"octo","connectedAt":1,"allowRisky":true})";
constexpr std::string_view kReadOnly =
    R"({"id":"c-1","account":"a","connectedAt":2,"url":"https://a/","readOnly":true})";
constexpr std::string_view kOff =
    R"({"id":"c-1","account":"a","connectedAt":2,"url":"https://a/","offTools":["x"]})";
// Shares its id and account with kOff but differs in time, name and address. A list of both
// therefore holds two records of one connection, and a change to the wrong one is visible.
constexpr std::string_view kTwin =
    R"({"id":"c-1","account":"a","connectedAt":3,"name":"Twin","url":"https://b/"})";

// Each row seeds a list, runs one command and checks both the reply and the stored text. A
// successful reply is the changed record alone, while the stored text is the whole list. A refused
// row expects the stored text to equal the seeded one.
TEST(ConnectorChoices, EdgeCasesWithTheirTextsAndStoredLists) {
    // These two names sit on either side of the length limit for a tool name: 200 bytes is kept
    // and 201 is dropped without refusing the whole command.
    const std::string name200(200, 'n');
    const std::string name201(201, 'n');
    struct Case {
        std::string_view name;
        std::string seeded;
        std::string_view command;
        std::string payload;
        std::string answer;  // the reply, or "rejected: ..."
        std::string after;   // the stored text afterwards
    };
    // The sorting row shows the order is by bytes, not by alphabet: from b, a, a, an empty name, é
    // and Z, the empty one and the second a go, then Z (0x5A) comes before a (0x61) and b, and é
    // is last because its UTF-8 form starts with 0xC3. The row with a blank name and an unknown id
    // fixes the order of the checks: the name is judged before the connection is looked up.
    const Case cases[] = {
        {"read-only on clears allowRisky", list_of({kRisky}), "connector_set_read_only",
         R"({"id":"github","account":"octo","readOnly":true})",
         R"({"id":"github","account":"octo","connectedAt":1,"readOnly":true})",
         R"([{"id":"github","account":"octo","connectedAt":1,"readOnly":true}])"},
        {"read-only off leaves allowRisky as it is", list_of({kRisky}), "connector_set_read_only",
         R"({"id":"github","account":"octo","readOnly":false})", std::string(kRisky), list_of({kRisky})},
        {"allowRisky on a read-only record keeps it read-only", list_of({kReadOnly}), "connector_allow_risky",
         R"({"id":"c-1","account":"a","allow":true})",
         R"({"id":"c-1","account":"a","connectedAt":2,"allowRisky":true,"url":"https://a/","readOnly":true})",
         R"([{"id":"c-1","account":"a","connectedAt":2,"allowRisky":true,"url":"https://a/","readOnly":true}])"},
        {"tools off are cleaned, sorted and once each", list_of({kOff}), "connector_set_tools_off",
         R"({"id":"c-1","account":"a","off":["b","a","a","","é","Z"]})",
         R"({"id":"c-1","account":"a","connectedAt":2,"url":"https://a/","offTools":["Z","a","b","é"]})",
         R"([{"id":"c-1","account":"a","connectedAt":2,"url":"https://a/","offTools":["Z","a","b","é"]}])"},
        {"a tool name of 201 bytes goes, one of 200 stays", list_of({kOff}), "connector_set_tools_off",
         R"({"id":"c-1","account":"a","off":[")" + name201 + R"(",")" + name200 + R"("]})",
         R"({"id":"c-1","account":"a","connectedAt":2,"url":"https://a/","offTools":[")" + name200 + R"("]})",
         R"([{"id":"c-1","account":"a","connectedAt":2,"url":"https://a/","offTools":[")" + name200 +
             R"("]}])"},
        {"no tools off removes the key", list_of({kOff}), "connector_set_tools_off",
         R"({"id":"c-1","account":"a","off":[]})",
         R"({"id":"c-1","account":"a","connectedAt":2,"url":"https://a/"})",
         R"([{"id":"c-1","account":"a","connectedAt":2,"url":"https://a/"}])"},
        {"GitHub cannot be renamed", list_of({kRisky}), "connector_rename",
         R"({"id":"github","account":"octo","name":"Mine"})",
         "rejected: Only connectors you added can be renamed.", list_of({kRisky})},
        {"a bad name wins over a missing connection", list_of({kRisky}), "connector_rename",
         R"({"id":"c-9","account":"x","name":"   "})",
         "rejected: Give the connector a name of up to 40 characters.", list_of({kRisky})},
        {"a missing connection", list_of({kRisky}), "connector_allow_risky",
         R"({"id":"github","account":"someone","allow":true})",
         "rejected: That connector isn't connected any more.", list_of({kRisky})},
        {"an account that differs only in case is another", list_of({kOff}), "connector_set_tools_off",
         R"({"id":"c-1","account":"A","off":["x"]})", "rejected: That connector isn't connected any more.",
         list_of({kOff})},
        {"with nothing stored", "[]", "connector_set_read_only",
         R"({"id":"github","account":"octo","readOnly":true})",
         "rejected: That connector isn't connected any more.", "[]"},
        {"of two records of one connection only the first changes", list_of({kOff, kTwin}),
         "connector_rename", R"({"id":"c-1","account":"a","name":"First"})",
         R"({"id":"c-1","account":"a","connectedAt":2,"name":"First","url":"https://a/","offTools":["x"]})",
         R"([{"id":"c-1","account":"a","connectedAt":2,"name":"First","url":"https://a/","offTools":["x"]},)" +
             std::string(kTwin) + "]"},
        {"a local program is renamed", list_of({kLocal}), "connector_rename",
         R"({"id":"c-0123456789","account":"this-computer","name":"\u3000名前\t "})",
         R"({"id":"c-0123456789","account":"this-computer","connectedAt":1700000200,"name":"名前","command":"npx",)"
         R"("args":["-y","@modelcontextprotocol/server-filesystem","/tmp"],"envNames":["API_KEY"]})",
         R"([{"id":"c-0123456789","account":"this-computer","connectedAt":1700000200,"name":"名前","command":"npx",)"
         R"("args":["-y","@modelcontextprotocol/server-filesystem","/tmp"],"envNames":["API_KEY"]}])"},
    };
    for (const auto& c : cases) {
        // A new app and a new seed for each row, so no row depends on what an earlier one stored
        // and rows can be added or moved freely.
        TestApp t;
        seed(t, c.seeded);
        EXPECT_EQ(t.invoke(c.command, c.payload), c.answer) << c.name;
        EXPECT_EQ(stored(t), c.after) << c.name;
    }
}

// The name is trimmed first, then checked for length and control characters. So 40 letters with a
// space at each end (42 characters) pass, and a newline at the end is trimmed away while a tab
// inside is refused.
TEST(ConnectorChoices, TheNameRule) {
    // Each of these characters takes 3 bytes in UTF-8, so the name is 120 bytes long. It passes
    // only if the limit of 40 counts characters and not bytes.
    const std::string forty_wide = [] {
        std::string s;
        for (int i = 0; i < 40; ++i)
            s += "語";
        return s;
    }();
    struct Case {
        std::string_view name;
        // Pasted between quotes into the payload as it stands, so a doubled backslash in the C++
        // source becomes a JSON escape that the app decodes. A quote or backslash meant as part of
        // the name would have to be escaped here.
        std::string given;   // a JSON string literal's content
        std::string stored;  // empty: refused
    };
    // U+0085 and U+00A0 lie on either side of the end of the C1 controls (U+0080 to U+009F): the
    // first is refused, the second is an ordinary character inside a name but trimmed at its ends.
    // The emoji is sent as two UTF-16 escapes yet counts as one, so with 39 letters it makes
    // exactly 40.
    const Case cases[] = {
        {"spaces around go", "  Docs  ", "Docs"},
        {"Unicode spaces around go", "\\u00a0\\u2003Docs\\u3000\\n", "Docs"},
        {"40 characters of 3 bytes each pass", forty_wide, forty_wide},
        {"40 ASCII characters pass", std::string(40, 'a'), std::string(40, 'a')},
        {"41 characters fail", std::string(41, 'a'), ""},
        {"41 characters with spaces around the 40 pass", " " + std::string(40, 'a') + " ",
         std::string(40, 'a')},
        {"only spaces fail", "   ", ""},
        {"empty fails", "", ""},
        {"a tab inside fails", "Do\\tcs", ""},
        {"DEL fails", "Do\\u007fcs", ""},
        {"a C1 control fails", "Do\\u0085cs", ""},
        {"U+00A0 inside passes", "Do\\u00a0cs", "Do\u00a0cs"},
        {"U+00A1 inside passes", "Do\\u00a1cs", "Do\u00a1cs"},
        {"an emoji counts once", std::string(39, 'a') + "\\ud83d\\ude00",
         std::string(39, 'a') + "\U0001F600"},
    };
    for (const auto& c : cases) {
        TestApp t;
        // The seeded record already has a name, so a refused rename must leave "Twin" in place and
        // an accepted one must replace it.
        seed(t, list_of({kTwin}));
        const std::string answer =
            t.invoke("connector_rename", R"({"id":"c-1","account":"a","name":")" + c.given + R"("})");
        if (c.stored.empty()) {
            EXPECT_EQ(answer, "rejected: Give the connector a name of up to 40 characters.") << c.name;
            EXPECT_EQ(stored(t), list_of({kTwin})) << c.name;
        } else {
            EXPECT_EQ(answer, R"({"id":"c-1","account":"a","connectedAt":3,"name":")" + c.stored +
                                  R"(","url":"https://b/"})")
                << c.name;
        }
    }
}

// These errors come from reading the arguments, so they lack the "rejected: " prefix of a
// command's own refusals. The payloads name the seeded connection wherever their id and account
// are valid, so a missing connection can't be the cause.
TEST(ConnectorChoices, ArgumentsOfTheWrongTypeAreRefusedBeforeAnythingRuns) {
    struct Case {
        std::string_view command, payload, expected;
    };
    const Case cases[] = {
        {"connector_allow_risky", R"({"id":"github","account":"octo","allow":"true"})",
         "invalid args `allow` for command `connector_allow_risky`: invalid type: string \"true\", expected "
         "a boolean"},
        {"connector_set_tools_off", R"({"id":"github","account":"octo","off":"x"})",
         "invalid args `off` for command `connector_set_tools_off`: invalid type: string \"x\", expected a "
         "sequence"},
        {"connector_set_tools_off", R"({"id":"github","account":"octo","off":[1]})",
         "invalid args `off` for command `connector_set_tools_off`: invalid type: integer `1`, expected a "
         "string"},
        {"connector_set_read_only", R"({"id":"github","account":"octo","readOnly":null})",
         "invalid args `readOnly` for command `connector_set_read_only`: invalid type: null, expected a "
         "boolean"},
        {"connector_rename", R"({"id":"github","name":"x"})",
         "invalid args `account` for command `connector_rename`: command connector_rename missing required "
         "key account"},
        {"connector_rename", R"({"id":5,"account":"octo","name":"x"})",
         "invalid args `id` for command `connector_rename`: invalid type: integer `5`, expected a string"},
    };
    // One app serves all rows because none of them may change anything; the single check of the
    // stored list after the loop covers them together.
    TestApp t;
    seed(t, list_of({kRisky}));
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error(c.command, c.payload), c.expected) << c.payload;
    EXPECT_EQ(stored(t), list_of({kRisky}));
}

// Sessions and tool lists are cached per connection. Setting read-only must drop both for the
// GitHub record without a host, and leave those of the Enterprise, custom and local connections
// alone.
TEST(ConnectorChoices, ReadOnlyForgetsOnlyTheSessionOfGitHubsOwnEndpoint) {
    constexpr std::string_view kEnterprise =
        R"({"id":"github","account":"octo@ghe.example","connectedAt":1,"host":"ghe.example","login":"octo"})";
    TestApp t;
    seed(t, list_of({kRisky, kEnterprise, kCustom, kLocal}));
    auto& state = connectors_of(t);
    // Each key is the id, a colon and the account. The custom account contains a colon of its own,
    // before its port, so a key can't be split at its last colon.
    const std::string keys[] = {"github:octo", "github:octo@ghe.example", "c-0a1b2c3d4e:mcp.example.com:8443",
                                "c-0123456789:this-computer"};
    for (const auto& key : keys) {
        // The cached client and tool list are mere placeholders: the test only asks whether an
        // entry still exists under its key.
        state.sessions.with([&](auto& s) { s.emplace(key, http_client_for("https://x/")); });
        state.tool_lists.with([&](auto& l) { l[key] = {tool_named("t")}; });
    }
    // Reports both caches in one text, such as "session,tools" or "-,-", so a failure shows which
    // of the two was dropped.
    auto cached = [&](const std::string& key) {
        const bool session = state.sessions.with([&](auto& s) { return s.count(key) == 1; });
        const bool tools = state.tool_lists.with([&](auto& l) { return l.count(key) == 1; });
        return std::string(session ? "session" : "-") + "," + (tools ? "tools" : "-");
    };
    const std::string payloads[] = {
        R"({"id":"github","account":"octo@ghe.example","readOnly":true})",
        R"({"id":"c-0a1b2c3d4e","account":"mcp.example.com:8443","readOnly":true})",
        R"({"id":"c-0123456789","account":"this-computer","readOnly":true})",
    };
    // A successful reply is a record and starts with a brace, while a refusal starts with
    // "rejected:". This must hold before the caches are checked, since a refused command would
    // leave them intact and prove nothing.
    for (const auto& payload : payloads)
        ASSERT_EQ(t.invoke("connector_set_read_only", payload).rfind("{", 0), 0u) << payload;
    for (const auto& key : keys)
        EXPECT_EQ(cached(key), "session,tools") << key;

    // A refused change forgets nothing either.
    EXPECT_EQ(t.invoke("connector_set_read_only", R"({"id":"github","account":"nobody","readOnly":true})"),
              "rejected: That connector isn't connected any more.");
    EXPECT_EQ(cached("github:octo"), "session,tools");

    // The record wasn't read-only before, so it comes back unchanged, yet its session and tools
    // are still dropped: an accepted command is enough, whatever its value.
    EXPECT_EQ(t.invoke("connector_set_read_only", R"({"id":"github","account":"octo","readOnly":false})"),
              std::string(kRisky));
    EXPECT_EQ(cached("github:octo"), "-,-");
    // The second key shares the id "github" with the one just dropped, so forgetting by id alone
    // would fail here.
    for (const auto& key : {keys[1], keys[2], keys[3]})
        EXPECT_EQ(cached(key), "session,tools") << key;
}

}  // namespace
}  // namespace velmoran::connectors_test
