#include "data/cells/workbook_parts.h"
namespace velmoran::data::cells::workbook {
Result<std::unique_ptr<Workbook::Impl>> open_xlsb(std::string) {
    return fail("not an xlsb workbook");
}
}  // namespace velmoran::data::cells::workbook
