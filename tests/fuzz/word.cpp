// Fuzzes the Word and PowerPoint readers on any bytes, and holds the one-pass XML unescape to the
// literal reading of its rules: four replacements, the markup dropped, five entities, each over the
// whole text in turn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/docs/office_xml.h"
#include "data/docs/word.h"

using namespace velmoran;

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size())
        out.append(text, at, found - at).append(to);
    return out.append(text, at);
}

std::string six_passes(std::string_view xml, std::string_view tag) {
    std::string text(xml);
    text = replace_all(text, "</" + std::string(tag) + ">", "\n");
    text = replace_all(text, "<w:tab/>", "\t");
    text = replace_all(text, "<w:br/>", "\n");
    text = replace_all(text, "<a:br/>", "\n");
    std::string dropped;
    bool in_tag = false;
    for (char c : text) {
        if (c == '<')
            in_tag = true;
        else if (c == '>')
            in_tag = false;
        else if (!in_tag)
            dropped += c;
    }
    dropped = replace_all(dropped, "&lt;", "<");
    dropped = replace_all(dropped, "&gt;", ">");
    dropped = replace_all(dropped, "&quot;", "\"");
    dropped = replace_all(dropped, "&apos;", "'");
    return replace_all(dropped, "&amp;", "&");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (std::string_view tag : {"w:p", "a:p"})
        if (data::docs::xml_unescape(bytes, tag) != six_passes(bytes, tag)) std::abort();
    (void)data::docs::doc_text(bytes);
    if (auto text = data::docs::office_xml_text(bytes, "a:p", data::docs::OfficeParts::Slides)) {
        for (const auto& page : data::docs::slides_to_pages(*text))
            if (!page.number) std::abort();
    }
    (void)data::docs::office_xml_text(bytes, "w:p", data::docs::OfficeParts::WordDocument);
    if (auto tables = data::docs::docx_tables(bytes, "fuzz")) {
        for (const auto& table : *tables)
            if (table.rows.size() < 2) std::abort();
    }
    // The table rules on the raw bytes too, which reach them far more often than through an archive.
    (void)data::docs::tag_spans(bytes, "<w:tr", "</w:tr>");
    return 0;
}
