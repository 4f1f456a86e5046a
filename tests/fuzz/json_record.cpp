// Fuzzes the record readers with a zoo of records and enums. The first byte picks the type, the
// rest is the text. Reading must never crash; when the text path reads a record and the text also
// parses as a value, the parsed-value path must read the same record (the two differ only where
// the text path refuses more: repeated keys, extra elements, and values it merely passes over).
// Whatever is read must write out and read back equal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../json/zoo.h"
#include "json/reader.h"
#include "json/record.h"

using namespace velmoran;

namespace {

// A number within f64's range can still be past f32's, and then reads as an infinity, which the writer
// writes as null, as serde does: such a record is read as well as it can be but can't go round again.
template <class T>
bool writes_back(const T&) {
    return true;
}
bool writes_back(const zoo::Everything& e) {
    return std::isfinite(e.ratio);
}

template <class T>
void check(std::string_view text) {
    auto from_text = json::from_text<T>(text);
    if (!from_text) {
        if (from_text.error().message.find(" at line ") == std::string::npos) std::abort();
    }
    auto parsed = json::parse(text);
    if (!parsed) return;
    auto from_value = json::from_value<T>(*parsed);
    if (!from_text) return;
    if (!from_value || !(*from_value == *from_text)) std::abort();
    if (!writes_back(*from_text)) return;
    const std::string written = json::to_text(*from_text);
    auto again = json::from_text<T>(written);
    if (!again || !(*again == *from_text)) std::abort();
    auto pretty = json::from_text<T>(json::to_pretty_text(*from_text));
    if (!pretty || !(*pretty == *from_text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 10) {
        case 0:
            check<zoo::Point>(text);
            break;
        case 1:
            check<zoo::Role>(text);
            break;
        case 2:
            check<zoo::GitOp>(text);
            break;
        case 3:
            check<zoo::Op>(text);
            break;
        case 4:
            check<zoo::Holder>(text);
            break;
        case 5:
            check<zoo::Everything>(text);
            break;
        case 6:
            check<std::vector<zoo::Op>>(text);
            break;
        case 7:
            check<std::map<std::string, zoo::Point>>(text);
            break;
        case 8:
            check<std::optional<std::vector<zoo::GitOp>>>(text);
            break;
        case 9:
            check<std::vector<zoo::Everything>>(text);
            break;
    }
    return 0;
}
