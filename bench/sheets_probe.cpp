// sheets_probe: one spreadsheet call on a file, for bench/sheets.py to time and measure from outside.
//   sheets_probe read FILE       read_spreadsheet, the cells kept until the end
//   sheets_probe zip-check FILE  check_zip_size alone
#include <cstdio>
#include <string_view>

#include "data/cells/sheets.h"

int main(int argc, char** argv) {
    using namespace velmoran::data::cells;
    if (argc != 3) {
        std::fprintf(stderr, "usage: sheets_probe read|zip-check FILE\n");
        return 2;
    }
    const std::string_view what = argv[1];
    if (what == "zip-check") {
        // The bench's archive is meant to run past the budget: the answer is printed, the work timed.
        auto checked = check_zip_size(std::filesystem::path(argv[2]));
        std::printf("%s\n", checked ? "passes" : checked.error().message.c_str());
        return 0;
    }
    auto sheets = read_spreadsheet(argv[2]);
    if (!sheets) {
        std::fprintf(stderr, "%s\n", sheets.error().message.c_str());
        return 1;
    }
    std::size_t cells = 0;
    for (const auto& sheet : *sheets)
        for (const auto& row : sheet.rows)
            cells += row.size();
    std::printf("%zu\n", cells);
    return 0;
}
