// Fuzzes the app's reading of the PDF helper's framed answer: a cut, a wrong length or a text that is
// not UTF-8 must be refused, and what is accepted must lie inside the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/docs/pdf_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view answer(reinterpret_cast<const char*>(data), size);
    auto read = velmoran::data::docs::read_pdf_answer(answer);
    if (read && read->ok && read->text_offset > answer.size()) std::abort();
    if (read && read->ok) {
        auto head =
            velmoran::data::docs::pdf_answer_text_head(read->pages, answer.size() - read->text_offset);
        if (answer.substr(0, read->text_offset) != head) std::abort();
    }
    return 0;
}
