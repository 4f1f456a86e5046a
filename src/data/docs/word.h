// word.h: the text of Word 97-2003 (.doc) files, read from the piece table of the WordDocument stream,
// with the Word documents embedded in the file appended under headings.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"
#include "cfb/cfb.h"

namespace velmoran::data::docs {

inline constexpr std::string_view kWordUnreadable =
    "Couldn't read this Word document (it may be damaged, password-protected, or from an older Word).";

// The tidied text of the document and of every Word document embedded in it.
Result<std::string> doc_text(std::string_view bytes);

// The raw text of the Word document stored at `storage` ("" for the main one; "/" between names).
Result<std::string> word_stream_text(const cfb::File& file, std::string_view storage);

// Fields reduced to their results, tables' cell ends to " | ", Word's breaks to line feeds.
std::string clean_word_text(std::string_view raw);

}  // namespace velmoran::data::docs
