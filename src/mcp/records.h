// records.h: the tools a server lists and the outcome of a tool call, read leniently from the server's
// JSON and written in the frontend's member order.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace velmoran::mcp {

struct McpTool {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    json::Value input_schema;
    std::optional<bool> read_only;
    std::optional<bool> destructive;
    bool operator==(const McpTool&) const = default;
};

struct ToolResult {
    std::string text;
    std::optional<json::Value> structured;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
};

// One entry of a "tools/list" page; nothing when it has no text "name".
std::optional<McpTool> parse_tool(const json::Value& entry);
// Appends every entry of `tools` that parse_tool accepts; a value that is not an array adds nothing.
void collect_tools(std::vector<McpTool>& out, const json::Value& tools);
// The readable text of one content item of a call result; nothing for an item that gives none.
std::optional<std::string> read_content_item(const json::Value& item);
// The texts of the items of `content`, in order; nothing when it is not an array.
std::vector<std::string> collect_content_texts(const json::Value* content);
// Never fails: what the result lacks gets a default.
ToolResult read_tool_result(const json::Value& result);

// Compact JSON for the frontend, members in declared (not sorted) order.
std::string tool_to_json(const McpTool& tool);
std::string call_result_to_json(const ToolResult& result);

}  // namespace velmoran::mcp

template <>
struct velmoran::json::Describe<velmoran::mcp::McpTool> {
    using T = velmoran::mcp::McpTool;
    static constexpr auto record = json::record<T>(
        "McpTool", json::field("name", &T::name), json::optional("title", &T::title, json::omit_none),
        json::field("description", &T::description), json::field("inputSchema", &T::input_schema),
        json::optional("readOnly", &T::read_only, json::omit_none),
        json::optional("destructive", &T::destructive, json::omit_none));
};

template <>
struct velmoran::json::Describe<velmoran::mcp::ToolResult> {
    using T = velmoran::mcp::ToolResult;
    static constexpr auto record = json::record<T>(
        "ToolResult", json::field("text", &T::text),
        json::optional("structured", &T::structured, json::omit_none), json::field("isError", &T::is_error));
};
