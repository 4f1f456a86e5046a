// reader.h: JSON text into a Value.
#pragma once
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace velmoran::json {

// Reads exactly one JSON value (white space around it is space, tab, LF and CR). Nesting deeper
// than 127 arrays or objects, invalid UTF-8 and every syntax fault are refused with the reference
// texts and " at line L column C". A repeated object key keeps its last value.
Result<Value> parse(std::string_view text);

}  // namespace velmoran::json
