/*
 * Follows delimited text from raw bytes to rows: choosing the delimiter and splitting, decoding
 * the bytes, and reading whole files from a temporary folder. The first two steps are tested alone
 * on strings, then read_spreadsheet is tested on files, where the name decides whether a file is
 * accepted and what its sheet is called. Rows are flattened to strings, so each expected table can
 * be read beside its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/cells/sheets.h"
#include "data/docs/fixtures.h"

namespace velmoran::data::cells {
namespace {

using docs::testing::TempDir;

// Rows as "a|b" lines, "[]" for a row without cells.
std::vector<std::string> rows_of(const Sheet& sheet) {
    std::vector<std::string> out;
    for (const auto& row : sheet.rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Splitting leaves digits as text too: the 1 in "1;2;3" must not arrive as a number,
            // since kinds are guessed later from whole columns.
            EXPECT_EQ(row[i].kind, CellValue::Kind::Text);
            line += (i ? "|" : "") + std::string(sheet.text(row[i]));
        }
        out.push_back(row.empty() ? "[]" : line);
    }
    return out;
}

// The delimiter is chosen by how evenly it occurs outside quotes. In "most consistent wins" the
// three lines hold 1, 1 and 1 commas but 1, 1 and 2 semicolons, so the comma wins. A final line
// break adds no row, while a blank line between rows gives one row with a single empty cell.
TEST(Delimited, SplitsAsTheStateMachineSays) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"semicolons", "a;b;c\n1;2;3\n", {"a|b|c", "1|2|3"}},
        {"one value per line", "a\nb\nc", {"a", "b", "c"}},
        {"comma wins a tie", "a,b;c\n", {"a|b;c"}},
        {"quoted comma", "x,\"1,5\"\n", {"x|1,5"}},
        {"doubled quote", "\"say \"\"hi\"\"\",2", {"say \"hi\"|2"}},
        {"text after a closing quote", "\"abc\"def,1", {"abcdef|1"}},
        {"spaces before a quote", "  \"x\",y", {"x|y"}},
        {"quote inside text", "a\"b,c", {"a\"b|c"}},
        {"line break in quotes", "\"one\ntwo\",3\n4,5", {"one\ntwo|3", "4|5"}},
        {"blank line", "a,b\n\nc,d\n", {"a|b", "", "c|d"}},
        {"CR alone", "a,b\rc,d", {"a|b", "c|d"}},
        {"CR LF", "a,b\r\nc,d\r\n", {"a|b", "c|d"}},
        {"unclosed quote", "a,\"b,c\nd", {"a|b,c\nd"}},
        {"quote at the very end", "a,\"b\"", {"a|b"}},
        {"tab chosen", "a\tb\tc\n1\t2\t3", {"a|b|c", "1|2|3"}},
        {"bar chosen", "a|b\n1|2", {"a|b", "1|2"}},
        {"fields are not trimmed", " a , b ", {" a | b "}},
        {"trailing delimiter", "a,b,\n", {"a|b|"}},
        {"empty", "", {}},
        {"quote count flips in the score", "\"a;b\",c\n\"d;e\",f", {"a;b|c", "d;e|f"}},
        {"most consistent wins", "a;b,c\nd;e,f\ng;h,i;j", {"a;b|c", "d;e|f", "g;h|i;j"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rows_of(split_delimited(std::string(c.text), "t")), c.rows) << c.name;
}

// The UTF-16 inputs carry explicit lengths because a zero byte would end a plain literal early. An
// odd last byte is dropped, a lone surrogate becomes U+FFFD, and bytes that are not valid UTF-8
// are read as Windows-1252, so 0x80 gives the euro sign.
TEST(Delimited, DecodesByteOrderMarksUtf8AndWindows1252) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {std::string_view("\xFF\xFE\x41\x00\x42", 5), "A"},
        {std::string_view("\xFE\xFF\x00\x41\x00\x42", 6), "AB"},
        {std::string_view("\xFF\xFE\x00\xD8\x41\x00", 6), "\uFFFDA"},
        {"\xEF\xBB\xBFname", "name"},
        {"price \x80 5", "price \u20AC 5"},
        {"caf\xC3\xA9", "caf\u00E9"},
        {"\x93quoted\x94 \x81", "\u201Cquoted\u201D \u0081"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(decode_delimited(std::string(bytes)), text) << text;
}

TEST(Delimited, FilesByExtensionAndName) {
    TempDir dir;
    struct Case {
        std::string_view name;
        std::string_view bytes;
        // The sheet's name if the file is read, otherwise the full error message; a case that goes
        // the wrong way fails on this comparison.
        std::string_view sheet_or_error;
        std::vector<std::string> rows;
    };
    // Only the last extension counts, in either case, and it does not fix the delimiter:
    // commas.tsv still splits at commas. A name such as .csv has no extension at all, hence the
    // bare dot in its message.
    const Case cases[] = {
        {"DATA.CSV", "a,b\n", "DATA", {"a|b"}},
        {"commas.tsv", "a,b\n1,2", "commas", {"a|b", "1|2"}},
        {"notes.txt", "x;y", "notes", {"x|y"}},
        {"empty.csv", "", "empty", {}},
        {"report.xlsx.bak", "a,b", "\u201C.bak\u201D files can't be added as data; use CSV or Excel", {}},
        {"README", "a,b", "\u201C.\u201D files can't be added as data; use CSV or Excel", {}},
        {".csv", "a,b", "\u201C.\u201D files can't be added as data; use CSV or Excel", {}},
        {"Report.PDF", "a,b", "\u201C.pdf\u201D files can't be added as data; use CSV or Excel", {}},
    };
    for (const auto& c : cases) {
        auto sheets = read_spreadsheet(dir.write(c.name, c.bytes));
        if (!sheets) {
            EXPECT_EQ(sheets.error().message, c.sheet_or_error) << c.name;
            continue;
        }
        ASSERT_EQ(sheets->size(), 1u) << c.name;
        EXPECT_EQ((*sheets)[0].name, c.sheet_or_error) << c.name;
        EXPECT_EQ(rows_of((*sheets)[0]), c.rows) << c.name;
    }
}

TEST(Delimited, RefusesMissingAndOversizedFiles) {
    TempDir dir;
    EXPECT_EQ(read_spreadsheet(dir.path() / "gone.csv").error().message,
              "Couldn't open this file: No such file or directory (os error 2)");
    // Sparse files: the size is what counts, nothing of it is read before the check.
    auto at_limit = dir.write("at_limit.csv", "");
    // One byte past the limit is enough to be refused; the message still says 512 MB twice, as the
    // extra byte is lost in rounding.
    std::filesystem::resize_file(at_limit, kMaxSpreadsheetBytes + 1);
    EXPECT_EQ(read_spreadsheet(at_limit).error().message,
              "This file is too big (512 MB); the limit is 512 MB");
    // The .csv ending gets the folder past the extension check, so the refusal comes from reading
    // it, not from its name.
    auto directory = dir.path() / "folder.csv";
    std::filesystem::create_directory(directory);
    EXPECT_EQ(read_spreadsheet(directory).error().message,
              "Couldn't read this file: Is a directory (os error 21)");
}

}  // namespace
}  // namespace velmoran::data::cells
