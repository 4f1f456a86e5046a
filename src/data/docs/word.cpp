#include "data/docs/word.h"

#include <algorithm>

#include "base/cp1252.h"
#include "base/huge_pages.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "data/docs/text.h"

namespace velmoran::data::docs {

namespace {

constexpr std::uint16_t kEncrypted = 0x0100;
constexpr std::uint16_t kWhichTable = 0x0200;
constexpr std::uint32_t kCompressed = 0x40000000;

std::uint16_t le16(std::string_view s, std::uint64_t at) {
    return little_endian::u16(s.data() + at);
}
std::uint32_t le32(std::string_view s, std::uint64_t at) {
    return little_endian::u32(s.data() + at);
}

tl::unexpected<Error> unreadable() {
    return fail(std::string(kWordUnreadable));
}

std::string in_storage(std::string_view storage, std::string_view name) {
    return storage.empty() ? std::string(name) : fmt::format("{}/{}", storage, name);
}

}  // namespace

Result<std::string> word_stream_text(const cfb::File& file, std::string_view storage) {
    auto word_stream = file.read_stream(in_storage(storage, "WordDocument"));
    if (!word_stream) return unreadable();
    const std::string& word = *word_stream;
    if (word.size() <= 11) return unreadable();
    std::uint16_t flags = le16(word, 10);
    if (flags & kEncrypted) return fail("This Word document is password-protected.");
    auto table_stream = file.read_stream(in_storage(storage, flags & kWhichTable ? "1Table" : "0Table"));
    if (!table_stream) return unreadable();
    const std::string& table = *table_stream;

    // The FIB: a count of 16-bit values, a count of 32-bit values, then the fc/lcb pairs, of which the
    // Clx's is the one wanted. All arithmetic is 64-bit, so no count can wrap a check.
    const std::uint64_t size = word.size();
    if (size < 34) return unreadable();
    std::uint64_t csw = le16(word, 32);
    if (size < 36 + 2 * csw) return unreadable();
    std::uint64_t cslw = le16(word, 34 + 2 * csw);
    std::uint64_t v = 2 * csw + 4 * cslw;
    if (size < v + 310) return unreadable();
    std::uint64_t fc_clx = le32(word, v + 302);
    std::uint64_t lcb_clx = le32(word, v + 306);
    if (fc_clx + lcb_clx > table.size() || lcb_clx == 0) return unreadable();
    std::string_view clx = std::string_view(table).substr(fc_clx, lcb_clx);

    // The Clx: property records (skipped) until the piece table.
    std::uint64_t at = 0;
    std::string_view plc;
    for (;;) {
        if (at >= clx.size()) return unreadable();
        unsigned char kind = static_cast<unsigned char>(clx[at]);
        if (kind == 1) {
            if (at + 3 > clx.size()) return unreadable();
            at += 3 + le16(clx, at + 1);
            if (at >= clx.size()) return unreadable();
        } else if (kind == 2) {
            if (at + 5 > clx.size()) return unreadable();
            std::uint64_t lcb = le32(clx, at + 1);
            if (at + 5 + lcb > clx.size()) return unreadable();
            plc = clx.substr(at + 5, lcb);
            break;
        } else {
            return unreadable();
        }
    }

    // n + 1 character positions, then n 8-byte piece descriptors.
    const std::uint64_t n = plc.size() < 4 ? 0 : (plc.size() - 4) / 12;
    // A byte of an 8-bit piece becomes at most 3 bytes of UTF-8, as does a 16-bit unit; pieces that lie
    // outside the stream give nothing, so three times the stream bounds the text.
    std::string raw;
    huge_pages::reserve(raw, static_cast<std::size_t>(3 * size));
    for (std::uint64_t i = 0; i < n; ++i) {
        auto cp = static_cast<std::int64_t>(le32(plc, 4 * i));
        auto next = static_cast<std::int64_t>(le32(plc, 4 * (i + 1)));
        std::uint64_t count = next > cp ? static_cast<std::uint64_t>(next - cp) : 0;
        std::uint32_t fc = le32(plc, 4 * (n + 1) + 8 * i + 2);
        if (fc & kCompressed) {
            std::uint64_t offset = (fc & ~kCompressed) / 2;
            if (offset > size || count > size - offset) continue;  // outside the stream: no text, no error
            cp1252::append_utf8(raw, std::string_view(word).substr(offset, count));
        } else {
            std::uint64_t offset = fc;
            if (offset > size || 2 * count > size - offset) continue;
            utf8::append_utf16le(raw, std::string_view(word).substr(offset, 2 * count));
        }
    }
    return clean_word_text(raw);
}

std::string clean_word_text(std::string_view raw) {
    std::string out;
    // Only a cell end grows (one byte to three); the rest keeps or drops bytes.
    huge_pages::reserve(
        out, raw.size() + 2 * static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\x07')));
    int depth = 0;
    for (char c : raw) {
        switch (c) {
            case '\x13':
                ++depth;
                continue;
            case '\x14':
            case '\x15':
                if (depth > 0) --depth;
                continue;
            default:
                break;
        }
        // Every byte of a multi-byte character is above 0x7F, so a byte-wise look at the controls is exact.
        if (depth > 0) continue;
        switch (c) {
            case '\x01':
            case '\x02':
            case '\x05':
            case '\x08':
                break;
            case '\x0B':
            case '\x0C':
            case '\x0D':
                out += '\n';
                break;
            case '\x07':
                out += " | ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Result<std::string> doc_text(std::string_view bytes) {
    auto file = cfb::File::open(bytes);
    if (!file) return unreadable();
    std::string text = TRY(word_stream_text(*file, ""));
    std::size_t n = 0;
    for (const auto& entry : file->entries()) {
        if (entry.kind != cfb::Kind::Stream || entry.name != "WordDocument" || entry.parent.empty()) continue;
        ++n;  // every embedded document takes its number, read or not
        auto embedded = word_stream_text(*file, entry.parent);
        if (!embedded || white_space::trim(*embedded).empty()) continue;
        text += fmt::format("\n\n## Embedded document {}\n", n);
        text += *embedded;
    }
    tidy_lines_in_place(text);
    return text;
}

}  // namespace velmoran::data::docs
