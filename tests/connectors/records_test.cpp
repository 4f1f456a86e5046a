// The connector records on the text path: what reads, what is refused and with which text, and the
// keys the writers leave out.
#include <gtest/gtest.h>

#include <string>

#include "connectors/records.h"
#include "json/record.h"

namespace velmoran::connectors_test {
namespace {

using connectors::Connection;
using connectors::Needs;
using connectors::ProbeAnswer;
using connectors::Refresh;
using connectors::Tokens;

// Folds both outcomes into one string, the rewritten record or "refused: " and the error text, so
// that a table can hold either in its expected column. T needs a from_text reader and a to_json
// overload.
template <class T>
std::string read_back(std::string_view text) {
    auto read = json::from_text<T>(text);
    if (!read) return "refused: " + read.error().message;
    return connectors::to_json(*read);
}

// Reading is strict about types and repeated keys but passes over unknown keys. Writing leaves out
// false, empty lists and unset texts, and puts the keys in table order whatever order they came
// in.
TEST(ConnectionRecord, ReadsAndWritesBackOnlyWhatIsSet) {
    struct Case {
        std::string_view name, text, expected;
    };
    // Columns count from 1 and point at the last character read: in ["i","a",null] the closing
    // bracket is character 14, and 1.5 ends at column 41. A repeated key is reported at the end of
    // its second name, before its value. As an array the fields go by position, and four are
    // enough because connectedAt, the fourth, is the last one without a default. Null is fine for
    // optional texts but not for lists or booleans, though those may be absent.
    // 9223372036854775808 is one more than the largest i64.
    const Case cases[] = {
        {"three keys", R"({"id":"github","account":"octo","connectedAt":0})",
         R"({"id":"github","account":"octo","connectedAt":0})"},
        {"false, empty and null are left out",
         R"({"id":"c-1","account":"a","connectedAt":5,"allowRisky":false,"readOnly":false,"byToken":false,)"
         R"("args":[],"envNames":[],"offTools":[],"name":null,"url":null,"accountName":null,"host":null,"login":null})",
         R"({"id":"c-1","account":"a","connectedAt":5})"},
        {"unknown keys are dropped",
         R"({"later":{"x":[1,2]},"id":"c-1","account":"a","connectedAt":-3,"z":1})",
         R"({"id":"c-1","account":"a","connectedAt":-3})"},
        {"every key, written in table order",
         R"({"login":"l","host":"h","byToken":true,"offTools":["t"],"readOnly":true,"envNames":["E"],"args":["-y"],)"
         R"("command":"npx","url":"https://x/","name":"N","allowRisky":true,"connectedAt":9,"accountName":"A","account":"a","id":"i"})",
         R"({"id":"i","account":"a","accountName":"A","connectedAt":9,"allowRisky":true,"name":"N","url":"https://x/",)"
         R"("command":"npx","args":["-y"],"envNames":["E"],"readOnly":true,"offTools":["t"],"byToken":true,"host":"h","login":"l"})"},
        {"readOnly between envNames and offTools",
         R"({"id":"i","account":"a","connectedAt":1,"offTools":["b"],"readOnly":true})",
         R"({"id":"i","account":"a","connectedAt":1,"readOnly":true,"offTools":["b"]})"},
        {"four array elements", R"(["i","a",null,7])", R"({"id":"i","account":"a","connectedAt":7})"},
        {"fifteen array elements", R"(["i","a","A",7,true,"n","u","c",["x"],["E"],true,["t"],true,"h","l"])",
         R"({"id":"i","account":"a","accountName":"A","connectedAt":7,"allowRisky":true,"name":"n","url":"u",)"
         R"("command":"c","args":["x"],"envNames":["E"],"readOnly":true,"offTools":["t"],"byToken":true,"host":"h","login":"l"})"},
        {"three array elements", R"(["i","a",null])",
         "refused: invalid length 3, expected struct Connection with 15 elements at line 1 column 14"},
        {"sixteen array elements",
         R"(["i","a",null,7,false,null,null,null,[],[],false,[],false,null,null,1])",
         "refused: trailing characters at line 1 column 69"},
        {"connectedAt as a fraction", R"({"id":"i","account":"a","connectedAt":1.5})",
         "refused: invalid type: floating point `1.5`, expected i64 at line 1 column 41"},
        {"connectedAt as a string", R"({"id":"i","account":"a","connectedAt":"1"})",
         "refused: invalid type: string \"1\", expected i64 at line 1 column 41"},
        {"connectedAt beyond i64", R"({"id":"i","account":"a","connectedAt":9223372036854775808})",
         "refused: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 57"},
        {"offTools as null", R"({"id":"i","account":"a","connectedAt":1,"offTools":null})",
         "refused: invalid type: null, expected a sequence at line 1 column 55"},
        {"args as null", R"({"id":"i","account":"a","connectedAt":1,"args":null})",
         "refused: invalid type: null, expected a sequence at line 1 column 51"},
        {"readOnly as null", R"({"id":"i","account":"a","connectedAt":1,"readOnly":null})",
         "refused: invalid type: null, expected a boolean at line 1 column 55"},
        {"a repeated defaulted key",
         R"({"id":"i","account":"a","connectedAt":1,"offTools":[],"offTools":[]})",
         "refused: duplicate field `offTools` at line 1 column 64"},
        {"a repeated id", R"({"id":"i","id":"j","account":"a","connectedAt":1})",
         "refused: duplicate field `id` at line 1 column 14"},
        {"no id", R"({"account":"a","connectedAt":1})", "refused: missing field `id` at line 1 column 31"},
        {"no connectedAt", R"({"id":"i","account":"a"})",
         "refused: missing field `connectedAt` at line 1 column 24"},
    };
    // The row's name is printed on a mismatch, since the loop gives the same source line for each
    // row.
    for (const auto& c : cases)
        EXPECT_EQ(read_back<Connection>(c.text), c.expected) << c.name;
}

// The secrets' record follows the same rules, with two nested parts: the oauth data, read as a
// Refresh, and the env map.
TEST(TokensRecord, ReadsAndWritesBackOnlyWhatIsSet) {
    struct Case {
        std::string_view name, text, expected;
    };
    // Env names sort by byte value, so "B" comes before "a". A repeated env name takes its last
    // value, while a repeated field of the record is refused. An empty env is written as {}, and
    // only null or an absent one is left out. The length in an error is the position, counted from
    // 0, of the first element that can't be missing, not the number given: ["e","c"] lacks
    // clientSecret, which may be absent, and then resource at position 3, hence "invalid length
    // 3". The missing resource is reported at column 58, the brace that closes the inner object.
    const Case cases[] = {
        {"only access", R"({"access":"t"})", R"({"access":"t"})"},
        {"nulls are left out",
         R"({"access":"t","refresh":null,"expiresAt":null,"refreshExpiresAt":null,"oauth":null,"env":null})",
         R"({"access":"t"})"},
        {"every key",
         R"({"env":{"B":"2","A":"1"},"oauth":{"resource":"r","clientId":"c","tokenEndpoint":"e","clientSecret":"s"},)"
         R"("refreshExpiresAt":20,"expiresAt":10,"refresh":"r","access":"t"})",
         R"({"access":"t","refresh":"r","expiresAt":10,"refreshExpiresAt":20,)"
         R"("oauth":{"tokenEndpoint":"e","clientId":"c","clientSecret":"s","resource":"r"},"env":{"A":"1","B":"2"}})"},
        {"env names in ascending byte order", R"({"access":"","env":{"b":"x","B":"y","a":"z"}})",
         R"({"access":"","env":{"B":"y","a":"z","b":"x"}})"},
        {"a repeated env name keeps its last value", R"({"access":"","env":{"K":"1","K":"2"}})",
         R"({"access":"","env":{"K":"2"}})"},
        {"an empty env is written", R"({"access":"","env":{}})", R"({"access":"","env":{}})"},
        {"clientSecret null",
         R"({"access":"t","oauth":{"tokenEndpoint":"e","clientId":"c","clientSecret":null,"resource":"r"}})",
         R"({"access":"t","oauth":{"tokenEndpoint":"e","clientId":"c","resource":"r"}})"},
        {"four array elements", R"(["t",null,null,null])", R"({"access":"t"})"},
        {"three array elements", R"(["t",null,null])",
         "refused: invalid length 3, expected struct Tokens with 6 elements at line 1 column 15"},
        {"no access", "{}", "refused: missing field `access` at line 1 column 2"},
        {"a repeated access", R"({"access":"a","access":"b"})",
         "refused: duplicate field `access` at line 1 column 22"},
        {"an env value that is no text", R"({"access":"","env":{"K":1}})",
         "refused: invalid type: integer `1`, expected a string at line 1 column 25"},
        {"Refresh as two values", R"({"access":"t","oauth":["e","c"]})",
         "refused: invalid length 3, expected struct Refresh with 4 elements at line 1 column 31"},
        {"Refresh without resource", R"({"access":"t","oauth":{"tokenEndpoint":"e","clientId":"c"}})",
         "refused: missing field `resource` at line 1 column 58"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_back<Tokens>(c.text), c.expected) << c.name;
}

// Unlike a Connection, a probe's answer keeps its empty values: an empty tools list is written as
// [] and an empty description as "".
TEST(ProbeAnswerRecord, WritesEveryKeyAndTheFourWords) {
    ProbeAnswer answer{"https://mcp.example/", Needs::Token, {}};
    EXPECT_EQ(connectors::to_json(answer), R"({"url":"https://mcp.example/","needs":"token","tools":[]})");
    // The same answer is changed and written again, so the second text differs just in needs and
    // tools.
    answer.needs = Needs::Ready;
    // The title and the destructive mark are unset here and leave no key behind, while readOnly is
    // set and is written.
    answer.tools.push_back({"echo", std::nullopt, "", json::Value(json::Object{}), true, std::nullopt});
    // These marks have three states: unset is left out, but a destructive that is set to false is
    // written as false, where a false boolean in a Connection would be dropped.
    answer.tools.push_back({"b", std::string("B"), "d", json::Value(json::Object{}), std::nullopt, false});
    EXPECT_EQ(connectors::to_json(answer),
              R"({"url":"https://mcp.example/","needs":"ready","tools":[)"
              R"({"name":"echo","description":"","inputSchema":{},"readOnly":true},)"
              R"({"name":"b","title":"B","description":"d","inputSchema":{},"destructive":false}]})");
    // "token" and "ready" were seen in the JSON above; the other two words are asked for directly.
    EXPECT_EQ(connectors::needs_word(Needs::SignIn), "signIn");
    EXPECT_EQ(connectors::needs_word(Needs::ClientId), "clientId");
}

}  // namespace
}  // namespace velmoran::connectors_test
