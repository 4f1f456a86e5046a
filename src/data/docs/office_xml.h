// office_xml.h: the text and tables of Word (.docx) and PowerPoint (.pptx) files, read from their XML
// parts by plain text rules (paragraph ends become line breaks, tags dropped, five entities decoded).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/docs/document.h"
#include "zip/zip.h"

namespace velmoran::data::docs {

// What one reading of a document may inflate, all its parts together: a small archive cannot expand
// without limit.
inline constexpr std::uint64_t kEntryBudget = 64ull * 1024 * 1024;

enum class OfficeParts { WordDocument, Slides };

// The entry's content as UTF-8 text, at most `budget` bytes, which it lowers by what it read.
Result<std::string> read_zip_entry(const zip::Archive& archive, std::string_view name, std::uint64_t& budget);

// The tidied text of the Word document part or of the slides (each after "\n## Slide {n}\n" when there
// are several), paragraphs ended by the closing tag of `paragraph_tag` ("w:p" or "a:p").
Result<std::string> office_xml_text(std::string_view bytes, std::string_view paragraph_tag,
                                    OfficeParts parts);

// An XML part as plain text: paragraph ends, tabs and breaks as characters, markup dropped, then
// &lt; &gt; &quot; &apos; and last &amp; decoded (nothing else).
std::string xml_unescape(std::string_view xml, std::string_view paragraph_tag);
// The same, rewriting `xml` where it lies (for parts of tens of megabytes).
void xml_unescape_in_place(std::string& xml, std::string_view paragraph_tag);

// The elements from each `open` to the next `close` (not nested); an `open` that runs on into a longer
// tag name (letters or digits on both sides of its end) is not one.
std::vector<std::string_view> tag_spans(std::string_view text, std::string_view open, std::string_view close);

// The tables of a Word file with two or more rows of text, one of them with two or more cells, named
// "{stem} table {k}" with k counting every table of the document.
Result<std::vector<DocumentTable>> docx_tables(std::string_view bytes, std::string_view stem);

// The text of office_xml_text for slides, one page per "## Slide {n}" heading.
std::vector<PageText> slides_to_pages(std::string_view text);

// A Word file's text and tables from one inflation of its document part (each with a budget of its own,
// as if read apart).
struct WordFile {
    std::string text;
    std::vector<DocumentTable> tables;
};
Result<WordFile> read_docx(std::string_view bytes, std::string_view stem);

}  // namespace velmoran::data::docs
