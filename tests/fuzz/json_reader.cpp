// Fuzzes the text reader: whatever parses must write back to text that parses to the same value,
// and writing that value again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = json::parse(text);
    if (!first) {
        // Every refusal carries its position.
        if (first.error().message.find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    std::string written = json::to_text(*first);
    auto second = json::parse(written);
    if (!second || !(*second == *first)) std::abort();
    if (json::to_text(*second) != written) std::abort();
    auto pretty = json::parse(json::to_pretty_text(*first));
    if (!pretty || !(*pretty == *first)) std::abort();
    return 0;
}
