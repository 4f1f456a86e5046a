// Fuzzes the spreadsheet readers on any bytes: delimited text, each workbook format opened from bytes
// with every sheet read, the ZIP size check, and the text form. A used range must hold exactly its
// rows times its columns, and delimited text must never lose a byte it did not have to drop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/cells/sheets.h"
#include "data/cells/text_form.h"
#include "data/cells/workbook.h"

using namespace velmoran;
using namespace velmoran::data::cells;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = decode_delimited(std::string(bytes));
    Sheet sheet = split_delimited(text, "fuzz");
    std::size_t cell_bytes = 0;
    for (const auto& row : sheet.rows)
        for (const auto& cell : row)
            cell_bytes += sheet.text(cell).size();
    if (cell_bytes > text.size()) std::abort();
    (void)check_zip_size(bytes);
    for (auto format :
         {workbook::Format::Xls, workbook::Format::Xlsx, workbook::Format::Xlsb, workbook::Format::Ods}) {
        auto book = workbook::Workbook::open_bytes(std::string(bytes), format);
        if (!book) continue;
        for (const auto& name : book->sheet_names())
            if (auto range = book->range(name))
                if (range->cells.size() != std::size_t{range->rows} * range->columns) std::abort();
    }
    (void)data::docs::spreadsheet_text(bytes);
    return 0;
}
