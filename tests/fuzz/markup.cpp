// Fuzzes the HTML and RTF scanners and the JSON table reader: they never fail, so any bytes must come
// back as valid text (or, for JSON, a table whose rows all have the header's width).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "data/docs/json_table.h"
#include "data/docs/markup.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The scanners get text that the plain-text reading has already made valid UTF-8.
    std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!utf8::is_valid(data::docs::html_to_text(text))) std::abort();
    if (!utf8::is_valid(data::docs::rtf_to_text(text))) std::abort();
    if (auto table = data::docs::json_table(text, "fuzz")) {
        if (table->rows.size() < 3) std::abort();
        for (const auto& row : table->rows)
            if (row.size() != table->rows.front().size()) std::abort();
    }
    return 0;
}
