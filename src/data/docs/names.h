// names.h: which file names may name a stored document or a kept attachment copy.
#pragma once
#include <string_view>

namespace velmoran::commands::documents {

// A pdf, docx, xlsx, csv or pptx name (any letter case) of 1 to 120 bytes, not starting with "." and
// without "..", made of letters, digits (any script) and " -_.,()&'+" with the em and en dash. Safe to
// use as one path component.
bool valid_document_name(std::string_view name);

}  // namespace velmoran::commands::documents
