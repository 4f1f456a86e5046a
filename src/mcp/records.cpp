/*
 * Turns a server's JSON into tool and call-result records, and those records into JSON text.
 * Reading is lenient: a text or flag of the wrong type counts as missing, and an unusable array
 * entry is skipped without failing the rest. Tool entries pass one by one through parse_tool;
 * content items pass through read_content_item, and read_tool_result joins their texts. No state
 * is kept between calls.
 */
#include "mcp/records.h"

namespace velmoran::mcp {

namespace {

// The pointer refers into `value`, so it must not outlive it.
const std::string* text_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.get(key);
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// Takes a pointer so that a missing parent, such as absent "annotations", needs no check by the
// caller. Nothing means "not stated", which stays distinct from false.
std::optional<bool> bool_member(const json::Value* value, std::string_view key) {
    const json::Value* member = value ? value->get(key) : nullptr;
    if (!member || !member->is_bool()) return std::nullopt;
    return member->as_bool();
}

}  // namespace

std::optional<McpTool> parse_tool(const json::Value& entry) {
    const std::string* name = text_member(entry, "name");
    if (!name) return std::nullopt;
    McpTool tool;
    tool.name = *name;
    if (const std::string* title = text_member(entry, "title")) tool.title = *title;
    if (const std::string* description = text_member(entry, "description")) tool.description = *description;
    // A schema that is present is copied unchecked, whatever its type; only a missing one gets the
    // default.
    if (const json::Value* schema = entry.get("inputSchema"))
        tool.input_schema = *schema;
    else
        tool.input_schema = json::Object{{"type", "object"}};
    const json::Value* annotations = entry.get("annotations");
    tool.read_only = bool_member(annotations, "readOnlyHint");
    tool.destructive = bool_member(annotations, "destructiveHint");
    return tool;
}

void collect_tools(std::vector<McpTool>& out, const json::Value& tools) {
    if (!tools.is_array()) return;
    for (const json::Value& entry : tools.as_array())
        if (auto tool = parse_tool(entry)) out.push_back(std::move(*tool));
}

std::optional<std::string> read_content_item(const json::Value& item) {
    const std::string* type = text_member(item, "type");
    if (!type) return std::nullopt;
    if (*type == "text") {
        const std::string* text = text_member(item, "text");
        if (!text || text->empty()) return std::nullopt;
        return *text;
    }
    if (*type == "resource") {
        const json::Value* resource = item.get("resource");
        if (!resource) return std::nullopt;
        const std::string* chosen = text_member(*resource, "text");
        // The address stands in only when "text" is missing or not a string; an empty "text" still
        // makes the item give nothing.
        if (!chosen) chosen = text_member(*resource, "uri");
        if (!chosen || chosen->empty()) return std::nullopt;
        return *chosen;
    }
    if (*type == "resource_link") {
        const std::string* uri = text_member(item, "uri");
        if (!uri) return std::nullopt;
        return "[link: " + *uri + "]";
    }
    // An unhandled type leaves a visible trace: "image" gives "[image not shown]".
    return "[" + *type + " not shown]";
}

std::vector<std::string> collect_content_texts(const json::Value* content) {
    std::vector<std::string> texts;
    if (!content || !content->is_array()) return texts;
    for (const json::Value& item : content->as_array())
        if (auto text = read_content_item(item)) texts.push_back(std::move(*text));
    return texts;
}

ToolResult read_tool_result(const json::Value& result) {
    ToolResult out;
    const auto texts = collect_content_texts(result.get("content"));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The separator goes between texts only: "a" and "b" give "a\n\nb", a single text stays as
        // it is.
        if (i) out.text += "\n\n";
        out.text += texts[i];
    }
    if (const json::Value* structured = result.get("structuredContent")) out.structured = *structured;
    out.is_error = bool_member(&result, "isError").value_or(false);
    return out;
}

std::string tool_to_json(const McpTool& tool) {
    return json::to_text(tool);
}

std::string call_result_to_json(const ToolResult& result) {
    return json::to_text(result);
}

}  // namespace velmoran::mcp
