/*
 * Builds and checks the byte frame that carries PDF text or a load error between two processes.
 * For text, only the head is built here, and the helper sends the text right after it. The reader
 * needs the whole collected answer and returns an offset into it, not a copy.
 */
#include "data/docs/pdf_answer.h"

#include "base/little_endian.h"
#include "base/utf8.h"

namespace velmoran::data::docs {

namespace {

constexpr std::size_t kKindAt = kPdfAnswerMagic.size();
// With the eight-byte magic, the text starts at byte 21 and a whole error answer is 13 bytes.
constexpr std::size_t kTextHead = kKindAt + 1 + 4 + 8;
constexpr std::size_t kErrorSize = kKindAt + 1 + 4;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string pdf_answer_text_head(std::uint32_t pages, std::uint64_t text_length) {
    std::string out(kPdfAnswerMagic);
    out.push_back('T');
    put_u32(out, pages);
    put_u64(out, text_length);
    return out;
}

std::string pdf_answer_error(std::int32_t code) {
    std::string out(kPdfAnswerMagic);
    out.push_back('E');
    // The cast keeps a negative code's bits, and the reader casts them back.
    put_u32(out, static_cast<std::uint32_t>(code));
    return out;
}

std::optional<PdfAnswer> read_pdf_answer(std::string_view answer) {
    if (answer.size() <= kKindAt || !answer.starts_with(kPdfAnswerMagic)) return std::nullopt;
    PdfAnswer read;
    switch (answer[kKindAt]) {
        case 'T': {
            if (answer.size() < kTextHead) return std::nullopt;
            read.ok = true;
            read.pages = little_endian::u32(answer.data() + kKindAt + 1);
            const std::uint64_t length = little_endian::u64(answer.data() + kKindAt + 5);
            // The size check above keeps this subtraction from wrapping; equality refuses both a
            // cut-off text and trailing bytes.
            if (length != answer.size() - kTextHead) return std::nullopt;
            if (!utf8::is_valid(answer.substr(kTextHead))) return std::nullopt;
            read.text_offset = kTextHead;
            return read;
        }
        case 'E':
            if (answer.size() != kErrorSize) return std::nullopt;
            read.error_code = static_cast<std::int32_t>(little_endian::u32(answer.data() + kKindAt + 1));
            return read;
        default:
            return std::nullopt;
    }
}

}  // namespace velmoran::data::docs
