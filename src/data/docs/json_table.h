// json_table.h: a JSON list of records (an array of objects, or an object holding one) as a table.
#pragma once
#include <optional>
#include <string_view>

#include "data/docs/document.h"

namespace velmoran::data::docs {

// A header row of the member names, in the order they first appear in the text, then one row per
// record. Anything that is not such a list gives nothing (never an error).
std::optional<DocumentTable> json_table(std::string_view text, std::string_view stem);

}  // namespace velmoran::data::docs
