#include "data/docs/office_xml.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/utf8.h"
#include "base/white_space.h"
#include "data/docs/text.h"

namespace velmoran::data::docs {

namespace {

constexpr std::string_view kCouldNotOpen = "Couldn't open this document.";
constexpr std::string_view kTooBig = "This document is too big to read.";
constexpr std::string_view kWordPart = "word/document.xml";

bool same_bytes(std::string_view text, std::string_view prefix) {
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (text[i] != prefix[i]) return false;
    return true;
}

// glibc's memmem (two-way search) rather than a first-byte scan: in XML the first byte of a tag, "<", is
// everywhere.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from) {
    if (from > text.size()) return std::string_view::npos;
    const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

bool alphanumeric(UChar32 c) {
    return c >= 0 && u_isalnum(c);
}

UChar32 last_char(std::string_view text) {
    if (text.empty()) return -1;
    int32_t i = static_cast<int32_t>(text.size());
    UChar32 c;
    U8_PREV(text.data(), 0, i, c);
    return c;
}

UChar32 first_char(std::string_view text) {
    if (text.empty()) return -1;
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    return c;
}

// The five entities, decoded in place in one pass. None of them can be made by decoding another (their
// results hold no "&"), so this equals replacing each over the whole text in turn, &amp; last.
void decode_entities(std::string& text) {
    struct Entity {
        std::string_view name;
        char value;
    };
    static constexpr Entity kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            std::string_view rest(text.data() + i, text.size() - i);
            bool matched = false;
            for (const auto& e : kEntities)
                if (rest.starts_with(e.name)) {
                    text[out++] = e.value;
                    i += e.name.size();
                    matched = true;
                    break;
                }
            if (matched) continue;
        }
        text[out++] = text[i++];
    }
    text.resize(out);
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    for (auto word : white_space::split(text)) {
        if (!out.empty()) out += ' ';
        out.append(word);
    }
    return out;
}

std::vector<DocumentTable> tables_of(std::string_view xml, std::string_view stem) {
    std::vector<DocumentTable> tables;
    std::size_t k = 0;
    for (auto table_xml : tag_spans(xml, "<w:tbl>", "</w:tbl>")) {
        ++k;
        DocumentTable table;
        bool wide = false;
        for (auto row_xml : tag_spans(table_xml, "<w:tr", "</w:tr>")) {
            std::vector<CellValue> row;
            bool any_text = false;
            for (auto cell_xml : tag_spans(row_xml, "<w:tc>", "</w:tc>")) {
                std::string text = collapse_white_space(xml_unescape(cell_xml, "w:p"));
                any_text = any_text || !text.empty();
                row.push_back(table.text_cell(text));
            }
            if (!any_text) continue;
            wide = wide || row.size() >= 2;
            table.rows.push_back(std::move(row));
        }
        if (table.rows.size() < 2 || !wide) continue;
        table.name = fmt::format("{} table {}", stem, k);
        tables.push_back(std::move(table));
    }
    return tables;
}

}  // namespace

Result<std::string> read_zip_entry(const zip::Archive& archive, std::string_view name,
                                   std::uint64_t& budget) {
    const zip::Entry* entry = archive.find(name);
    if (!entry) return fail("The archive has no entry {}.", name);
    // One byte past the budget tells "too big" apart from "exactly the budget". The size is checked
    // before the encoding, so that an entry cut inside a character still reads as too big.
    std::string content = TRY(archive.read_all(*entry, budget + 1));
    if (content.size() > budget) return fail(std::string(kTooBig));
    if (!utf8::is_valid(content)) return fail("The archive entry {} isn't UTF-8 text.", name);
    budget -= content.size();
    return content;
}

void xml_unescape_in_place(std::string& xml, std::string_view paragraph_tag) {
    // The four replacements and the markup drop in one pass. Every replaced text starts with "<", ends
    // with ">" and holds neither in between, so no two occurrences overlap and none is made by another's
    // replacement; one seen inside a tag is replaced there and then dropped with the tag. Nothing
    // written is longer than what it replaces, so the text is rewritten where it lies.
    const std::string paragraph_end = fmt::format("</{}>", paragraph_tag);
    struct Replacement {
        std::string_view text;
        char value;
    };
    const Replacement replacements[] = {
        {paragraph_end, '\n'}, {"<w:tab/>", '\t'}, {"<w:br/>", '\n'}, {"<a:br/>", '\n'}};
    char* data = xml.data();
    const std::size_t size = xml.size();
    auto next_bracket = [&](std::size_t from) {
        while (from < size && data[from] != '<' && data[from] != '>')
            ++from;
        return from;
    };
    std::size_t out = 0;
    bool in_tag = false;
    for (std::size_t i = 0; i < size;) {
        char c = data[i];
        if (c == '<') {
            std::string_view rest(data + i, size - i);
            bool replaced = false;
            for (const auto& r : replacements)
                // The second byte first: most tags are none of these, and a library call per tag costs
                // more than the tag.
                if (rest.size() >= r.text.size() && rest[1] == r.text[1] && same_bytes(rest, r.text)) {
                    if (!in_tag) data[out++] = r.value;
                    i += r.text.size();
                    replaced = true;
                    break;
                }
            if (replaced) continue;
            in_tag = true;
            ++i;
            continue;
        }
        if (c == '>') {
            in_tag = false;
            ++i;
            continue;
        }
        std::size_t next = next_bracket(i);
        if (!in_tag) {  // the inside of a tag is never copied
            std::memmove(data + out, data + i, next - i);
            out += next - i;
        }
        i = next;
    }
    xml.resize(out);
    decode_entities(xml);
}

std::string xml_unescape(std::string_view xml, std::string_view paragraph_tag) {
    std::string text(xml);
    xml_unescape_in_place(text, paragraph_tag);
    return text;
}

std::vector<std::string_view> tag_spans(std::string_view text, std::string_view open,
                                        std::string_view close) {
    std::vector<std::string_view> spans;
    if (open.empty()) return spans;
    const bool open_ends_alphanumeric = alphanumeric(last_char(open));
    std::size_t from = 0;
    for (;;) {
        std::size_t start = find_text(text, open, from);
        if (start == std::string_view::npos) break;
        if (open_ends_alphanumeric && alphanumeric(first_char(text.substr(start + open.size())))) {
            from = start + open.size();
            continue;
        }
        std::size_t end = find_text(text, close, start);
        if (end == std::string_view::npos) break;
        spans.push_back(text.substr(start, end - start));
        from = end + close.size();
    }
    return spans;
}

Result<std::string> office_xml_text(std::string_view bytes, std::string_view paragraph_tag,
                                    OfficeParts parts) {
    auto archive = zip::Archive::open(bytes);
    if (!archive) return fail(std::string(kCouldNotOpen));
    std::vector<std::string_view> names;
    for (const auto& entry : archive->entries()) {
        std::string_view name = entry.name;
        bool wanted = parts == OfficeParts::WordDocument
                          ? name == kWordPart
                          : name.starts_with("ppt/slides/slide") && name.ends_with(".xml");
        if (wanted) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::uint64_t budget = kEntryBudget;
    std::string text;
    for (std::size_t n = 0; n < names.size(); ++n) {
        std::string xml = TRY(read_zip_entry(*archive, names[n], budget));
        xml_unescape_in_place(xml, paragraph_tag);
        if (names.size() > 1) text += fmt::format("\n## Slide {}\n", n + 1);
        if (text.empty())
            text = std::move(xml);
        else
            text += xml;
    }
    tidy_lines_in_place(text);
    return text;
}

Result<std::vector<DocumentTable>> docx_tables(std::string_view bytes, std::string_view stem) {
    auto archive = zip::Archive::open(bytes);
    if (!archive) return fail(std::string(kCouldNotOpen));
    if (!archive->find(kWordPart)) return std::vector<DocumentTable>();
    std::uint64_t budget = kEntryBudget;
    std::string xml = TRY(read_zip_entry(*archive, kWordPart, budget));
    return tables_of(xml, stem);
}

Result<WordFile> read_docx(std::string_view bytes, std::string_view stem) {
    auto archive = zip::Archive::open(bytes);
    if (!archive) return fail(std::string(kCouldNotOpen));
    WordFile word;
    if (!archive->find(kWordPart)) return word;
    // Text and tables each have a budget of their own, and this one part is all either reads, so one
    // reading under one fresh budget decides both the same way.
    std::uint64_t budget = kEntryBudget;
    std::string xml = TRY(read_zip_entry(*archive, kWordPart, budget));
    word.tables = tables_of(xml, stem);
    xml_unescape_in_place(xml, "w:p");
    tidy_lines_in_place(xml);
    word.text = std::move(xml);
    return word;
}

std::vector<PageText> slides_to_pages(std::string_view text) {
    std::vector<PageText> pages;
    auto heading = [](std::string_view line) -> std::optional<std::uint32_t> {
        if (line.size() < 9 || !line.starts_with("## Slide ")) return std::nullopt;
        std::string_view rest = white_space::trim(line.substr(9));
        if (rest.starts_with('+')) rest.remove_prefix(1);
        if (rest.empty() ||
            !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
        return value;
    };
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto number = heading(line)) {
            pages.push_back({*number, {}});
            continue;
        }
        if (pages.empty()) pages.push_back({1, {}});
        pages.back().text.append(line);
        pages.back().text += '\n';
    }
    for (auto& page : pages)
        page.text = std::string(white_space::trim(page.text));
    return pages;
}

}  // namespace velmoran::data::docs
