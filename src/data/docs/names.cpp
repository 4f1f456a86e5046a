/*
 * Decides whether a string may serve as a document name, cheapest test first: byte limits and
 * dots, then the extension on a lower-cased copy, then the code points of the name as given. The
 * first failed test ends the check with false.
 */
#include "data/docs/names.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

namespace velmoran::commands::documents {

namespace {

constexpr std::size_t kMaxNameBytes = 120;
constexpr std::string_view kExtensions[] = {".pdf", ".docx", ".xlsx", ".csv", ".pptx"};
constexpr std::u32string_view kPunctuation = U" -_.,()&'+\u2014\u2013";

}  // namespace

bool valid_document_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.' ||
        name.find("..") != std::string_view::npos)
        return false;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
    std::string lower;
    icu::UnicodeString(text).toLower().toUTF8String(lower);
    bool known = false;
    for (auto ext : kExtensions)
        known = known || std::string_view(lower).ends_with(ext);
    if (!known) return false;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        // ICU puts U+FFFD in place of malformed bytes, so one comparison covers them all; a name
        // that really contains U+FFFD is refused too.
        if (c == 0xFFFD) return false;  // invalid UTF-8 in the name
        bool allowed = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                       u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE ||
                       kPunctuation.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
        if (!allowed) return false;
    }
    return true;
}

}  // namespace velmoran::commands::documents
