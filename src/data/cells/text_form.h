// text_form.h: a workbook shown to a model as text: every sheet under a heading, its columns by letter,
// and every row that holds something on one line, each cell as the workbook holds it.
//
// It lives with the workbook reader it is made from; the attachment readers of data/docs call it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmoran::data::docs {

// From the file's bytes (xls, xlsx, xlsm, xlsb or ods, found from the content). The error is a sentence
// for the user.
Result<std::string> spreadsheet_text(std::string_view bytes);

// The spreadsheet's name of a 1-based column: 1 A, 26 Z, 27 AA, 703 AAA.
std::string column_letters(std::uint64_t column);

// The shortest digits that read back as `value`, laid out in plain decimal: 3, 0.1, 1e20 as a 1 and
// twenty zeros, 1e-7 as 0.0000001.
std::string plain_decimal(double value);

}  // namespace velmoran::data::docs
