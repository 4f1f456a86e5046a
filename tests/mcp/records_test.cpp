/*
 * Checks how the JSON an MCP server sends becomes tools and call results, and how these are
 * written for the frontend. The table tests send each row down one path: the shared parse helper
 * makes a JSON value, a lenient reader makes a record of it, and the writer's text is compared
 * byte for byte, key order included. A malformed tool is dropped, while a malformed result still
 * gives an empty answer. Rows share no state, so they can be added or moved freely.
 */
#include <gtest/gtest.h>

#include "json/reader.h"
#include "mcp/records.h"
#include "mcp/support.h"

namespace velmoran::mcp {
namespace {

using test::parse;

struct ToolCase {
    std::string_view name;
    std::string_view entry;
    std::string_view frontend;  // empty: the entry is no tool
};

// A tool needs an object with a text name, though that text may be empty; the other fields fall
// back one by one. A missing schema becomes an object schema, but a schema that was sent stays,
// even null or [1]. A missing title is left out, while a missing or non-text description becomes
// empty text. In the row "everything" the tool's own fields keep a fixed order, yet the keys
// inside the schema come out sorted, "properties" before "type".
TEST(McpTools, ReadLenientlyAndWriteInDeclaredOrder) {
    const ToolCase cases[] = {
        {"bare name", R"({"name":"echo"})",
         R"({"name":"echo","description":"","inputSchema":{"type":"object"}})"},
        {"empty name", R"({"name":""})", R"({"name":"","description":"","inputSchema":{"type":"object"}})"},
        {"no name", R"({"title":"x"})", ""},
        {"numeric name", R"({"name":5})", ""},
        {"not an object", R"(["name"])", ""},
        {"everything",
         R"({"name":"echo","title":"Echo Tool","description":"Says it back","inputSchema":{"type":"object",)"
         R"("properties":{"message":{"type":"string"}}},"annotations":{"readOnlyHint":true,"destructiveHint":false},)"
         R"("outputSchema":{"type":"object"},"_meta":{}})",
         R"({"name":"echo","title":"Echo Tool","description":"Says it back","inputSchema":{"properties":{"message":)"
         R"({"type":"string"}},"type":"object"},"readOnly":true,"destructive":false})"},
        {"null schema", R"({"name":"n","inputSchema":null})",
         R"({"name":"n","description":"","inputSchema":null})"},
        {"odd schema", R"({"name":"n","inputSchema":[1]})",
         R"({"name":"n","description":"","inputSchema":[1]})"},
        {"read only alone", R"({"name":"r","annotations":{"readOnlyHint":true}})",
         R"({"name":"r","description":"","inputSchema":{"type":"object"},"readOnly":true})"},
        {"hints that are no booleans",
         R"({"name":"h","annotations":{"readOnlyHint":"true","destructiveHint":1}})",
         R"({"name":"h","description":"","inputSchema":{"type":"object"}})"},
        {"description no text", R"({"name":"d","description":7,"title":""})",
         R"({"name":"d","title":"","description":"","inputSchema":{"type":"object"}})"},
    };
    for (const auto& c : cases) {
        auto tool = parse_tool(parse(c.entry));
        if (c.frontend.empty()) {
            EXPECT_FALSE(tool) << c.name;
            continue;
        }
        // Stops here on a rejected entry, because the next line dereferences the tool.
        ASSERT_TRUE(tool) << c.name;
        EXPECT_EQ(tool_to_json(*tool), c.frontend) << c.name;
    }
}

// Of the five entries, the one with the misspelt key and the number 3 are skipped, and the second
// "a" is kept, which leaves a, a, c in the order sent.
TEST(McpTools, CollectSkipsWhatIsNoToolAndKeepsRepeats) {
    std::vector<McpTool> tools;
    collect_tools(tools, parse(R"([{"name":"a"},{"nam":"b"},{"name":"a"},3,{"name":"c"}])"));
    // A lone object is not taken as a list of one: it adds nothing, and the tools collected before
    // it stay.
    collect_tools(tools, parse(R"({"name":"d"})"));
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "a");
    EXPECT_EQ(tools[1].name, "a");
    EXPECT_EQ(tools[2].name, "c");
}

struct ResultCase {
    std::string_view name;
    std::string_view result;
    std::string_view frontend;
};

// In "mixed content" the empty text part is dropped before joining, so one blank line, not two,
// stands between the image note and the link. Structured content is written whenever its key was
// sent, so a null appears as null and an absent key leaves the field out. The error flag counts as
// set for a boolean true and not for the text "true".
TEST(McpToolResults, JoinReadablePartsAndKeepStructuredAsSent) {
    const ResultCase cases[] = {
        {"mixed content",
         R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"..","mimeType":"image/png"},)"
         R"({"type":"text","text":""},{"type":"resource_link","uri":"file:///x","name":"x"}]})",
         R"({"text":"a\n\n[image not shown]\n\n[link: file:///x]","isError":false})"},
        {"resource text first", R"({"content":[{"type":"resource","resource":{"uri":"u","text":"body"}}]})",
         R"({"text":"body","isError":false})"},
        {"resource uri", R"({"content":[{"type":"resource","resource":{"uri":"u","blob":"AA=="}}]})",
         R"({"text":"u","isError":false})"},
        {"resource empty text", R"({"content":[{"type":"resource","resource":{"uri":"u","text":""}}]})",
         R"({"text":"","isError":false})"},
        {"resource nothing", R"({"content":[{"type":"resource","resource":{"text":5}}]})",
         R"({"text":"","isError":false})"},
        {"link without uri", R"({"content":[{"type":"resource_link"}]})", R"({"text":"","isError":false})"},
        {"no type", R"({"content":[{"text":"x"},"text",{"type":3,"text":"y"}]})",
         R"({"text":"","isError":false})"},
        {"audio", R"({"content":[{"type":"audio"}]})", R"({"text":"[audio not shown]","isError":false})"},
        {"no content", R"({})", R"({"text":"","isError":false})"},
        {"content not array", R"({"content":{"type":"text","text":"x"}})", R"({"text":"","isError":false})"},
        {"error flag", R"({"content":[{"type":"text","text":"bad"}],"isError":true})",
         R"({"text":"bad","isError":true})"},
        {"error flag text", R"({"isError":"true"})", R"({"text":"","isError":false})"},
        {"structured null", R"({"structuredContent":null})",
         R"({"text":"","structured":null,"isError":false})"},
        {"structured kept", R"({"structuredContent":{"z":1,"a":[2]}})",
         R"({"text":"","structured":{"a":[2],"z":1},"isError":false})"},
        {"not an object", "42", R"({"text":"","isError":false})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_result_to_json(read_tool_result(parse(c.result))), c.frontend) << c.name;
}

}  // namespace
}  // namespace velmoran::mcp
