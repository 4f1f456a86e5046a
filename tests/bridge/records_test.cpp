// What the relay's answers read as: the poll answer with its requests in either form, and the reply's
// flag, with the texts of the answers that are refused whole.
#include <gtest/gtest.h>

#include <string>

#include "bridge/records.h"
#include "json/writer.h"

namespace velmoran::bridge {
namespace {

// The requests as "id=body" with the body written anew, then the cancelled ids; or the refusal.
std::string read_work(std::string_view text) {
    auto work = json::from_text<Work>(text);
    if (!work) return "error: " + work.error().message;
    std::string out;
    for (const Request& request : work->requests)
        out += request.id + "=" + json::to_text(request.body) + " ";
    out += "|";
    for (const std::string& id : work->cancelled)
        out += " " + id;
    return out;
}

TEST(RelayRecords, WorkReadsEveryBodyAndRefusesItWholeOverOneBadPart) {
    struct Case {
        const char* text;
        const char* read;
    };
    const Case cases[] = {
        {R"({"requests":[],"cancelled":[]})", "|"},
        // A body is any value, written anew: keys in order, no spacing, a repeated key once.
        {R"({"requests":[{"id":"a","body":{"b":1,"a":[1, 2]}},{"id":"b","body":"text"},{"id":"c","body":null},
            {"body":3,"id":"d"},["e",{"x":1,"x":2}]],"cancelled":["a","z"],"more":1})",
         R"(a={"a":[1,2],"b":1} b="text" c=null d=3 e={"x":2} | a z)"},
        {R"(["requests"])", "error: invalid type: string \"requests\", expected a sequence at line 1 column 11"},
        {R"({"requests":[]})", "error: missing field `cancelled` at line 1 column 15"},
        {R"({"requests":[{"id":"a"}],"cancelled":[]})", "error: missing field `body` at line 1 column 23"},
        {R"({"requests":[{"id":"a","body":1},{"id":2,"body":1}],"cancelled":[]})",
         "error: invalid type: integer `2`, expected a string at line 1 column 40"},
        {R"({"requests":[],"cancelled":["a",1]})", "error: invalid type: integer `1`, expected a string at line 1 column 33"},
        {R"({"requests":null,"cancelled":[]})", "error: invalid type: null, expected a sequence at line 1 column 16"},
        {R"({"requests":[],"requests":[],"cancelled":[]})", "error: duplicate field `requests` at line 1 column 25"},
        {R"({"requests":[["a"]],"cancelled":[]})",
         "error: invalid length 1, expected struct Request with 2 elements at line 1 column 18"},
        {R"([[]])", "error: invalid length 1, expected struct Work with 2 elements at line 1 column 4"},
        {R"("work")", "error: invalid type: string \"work\", expected struct Work at line 1 column 6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_work(c.text), c.read) << c.text;
}

TEST(RelayRecords, ReplyTakesOnlyABooleanFlag) {
    struct Case {
        const char* text;
        const char* read;
    };
    const Case cases[] = {
        {R"({"cancelled":true})", "true"},
        {R"({"cancelled":false,"extra":[1]})", "false"},
        {R"([true])", "true"},
        {R"({"cancelled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 19"},
        {R"({"cancelled":0})", "invalid type: integer `0`, expected a boolean at line 1 column 14"},
        {R"({"cancelled":null})", "invalid type: null, expected a boolean at line 1 column 17"},
        {R"({})", "missing field `cancelled` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto reply = json::from_text<Reply>(c.text);
        EXPECT_EQ(reply ? std::string(reply->cancelled ? "true" : "false") : reply.error().message, c.read)
            << c.text;
    }
}

}  // namespace
}  // namespace velmoran::bridge
