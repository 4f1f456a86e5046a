/*
 * Checks json_table by turning each result into one string and comparing it with a hand-written
 * one. A table of cases feeds JSON text and the name "s" to json_table, and render flattens the
 * optional table it gets back, so a single comparison covers whether there is a table, its name,
 * its column order and the kind and value of its cells. The first rendered row holds the column
 * names as text cells; the records follow it.
 */
#include "data/docs/json_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmoran::data::docs {
namespace {

// The table as text: rows on lines, cells tagged by kind.
std::string render(const std::optional<DocumentTable>& table) {
    // A real table always prints its name and a colon, so with the name "s" this marker can't be
    // confused with one.
    if (!table) return "<none>";
    std::string out = table->name + ":";
    for (const auto& row : table->rows) {
        // The break comes before the row, so a row without cells still leaves a trace: [{},{}] has
        // a heading row and two records, all empty, which gives "s:" and three line feeds.
        out += "\n";
        for (const auto& cell : row) {
            switch (cell.kind) {
                case CellValue::Kind::Empty:
                    out += "[]";
                    break;
                case CellValue::Kind::Text:
                    out += "[t:" + std::string(table->text(cell)) + "]";
                    break;
                case CellValue::Kind::Number:
                    // The "{}" format writes the shortest form, so 1 prints as "1" and 2.5 as
                    // "2.5".
                    out += "[n:" + fmt::format("{}", cell.number) + "]";
                    break;
                case CellValue::Kind::Bool:
                    out += cell.boolean ? "[true]" : "[false]";
                    break;
                case CellValue::Kind::Date:
                    out += "[d:" + std::string(table->text(cell)) + "]";
                    break;
            }
        }
    }
    return out;
}

TEST(JsonTable, RecordsBecomeRows) {
    struct Case {
        std::string_view name, json, expected;
    };
    // Column order follows the first place where the name shows up in the text with its quotes. In
    // the overlapping case "aa" comes first, and the search for "a" doesn't stop inside it because
    // the quotes are part of what is sought.
    const Case cases[] = {
        {"columns in file order", R"([{"name":"a","age":1},{"name":"b","age":2.5}])",
         "s:\n[t:name][t:age]\n[t:a][n:1]\n[t:b][n:2.5]"},
        {"missing and null are empty", R"([{"b":true,"a":null},{"a":-3}])",
         "s:\n[t:b][t:a]\n[true][]\n[][n:-3]"},
        {"nested values as compact text", R"([{"k":{"z":1,"a":[1, 2]}},{"k":"x"}])",
         "s:\n[t:k]\n[t:{\"a\":[1,2],\"z\":1}]\n[t:x]"},
        {"two empty objects", "[{},{}]", "s:\n\n\n"},
        {"first list by member name", R"({"z":[{"a":1},{"a":2},{"a":3}],"data":[{"b":1},{"b":2}]})",
         "s:\n[t:b]\n[n:1]\n[n:2]"},
        {"the first list decides even when too short", R"({"a":[{"x":1}],"b":[{"y":1},{"y":2}]})", "<none>"},
        {"one record", R"([{"a":1}])", "<none>"},
        {"a record and a number", R"([{"a":1},2])", "<none>"},
        {"not a list", R"({"a":1})", "<none>"},
        {"not json", R"([{"a":1},{"a":2},])", "<none>"},
        {"a repeated key keeps the last", R"([{"a":1,"a":2},{"a":3}])", "s:\n[t:a]\n[n:2]\n[n:3]"},
        // The quoted name "ab" starts before "b" even though "b" ends first.
        {"order by where the quoted name starts", R"([{"b":1,"ab":2},{"b":3}]  )",
         "s:\n[t:b][t:ab]\n[n:1][n:2]\n[n:3][]"},
        {"a name whose quoted form never shows goes last", R"([{"\u0061x":1,"b":2},{"b":3}])",
         "s:\n[t:b][t:ax]\n[n:2][n:1]\n[n:3][]"},
        {"overlapping names", R"([{"aa":1},{"a":2,"aaa":3}])",
         "s:\n[t:aa][t:a][t:aaa]\n[n:1][][]\n[][n:2][n:3]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render(json_table(c.json, "s")), c.expected) << c.name;
}

}  // namespace
}  // namespace velmoran::data::docs
