// Fuzzes the passage cutting: no passage is empty or longer than 1,201 characters, and together the
// passages keep every character of the page that is not white space, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "base/white_space.h"
#include "data/docs/passages.h"
#include "data/docs/text.h"

using namespace velmoran;

namespace {
std::string without_white_space(std::string_view text) {
    std::string out;
    for (auto word : white_space::split(text))
        out.append(word);
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto passages = data::docs::split_passages({data::docs::PageText{7, text}});
    std::string kept;
    for (const auto& p : passages) {
        if (p.text.empty() || data::docs::char_count(p.text) > 1201 || p.page != 7u) std::abort();
        kept += without_white_space(p.text);
    }
    if (kept != without_white_space(text)) std::abort();
    return 0;
}
