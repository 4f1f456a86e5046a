#include "data/cells/workbook_parts.h"
namespace velmoran::data::cells::workbook {
Result<std::unique_ptr<Workbook::Impl>> open_xls(std::string) {
    return fail("not a BIFF workbook");
}
}  // namespace velmoran::data::cells::workbook
