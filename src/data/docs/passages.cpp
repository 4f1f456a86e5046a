/*
 * Cuts page texts into passages of about 1200 characters, and sorts paths into tables, pictures
 * and other documents by extension. Each page is read line by line into a buffer, which is flushed
 * when the next piece would overfill it. A line over the limit is first packed by sentences, and
 * its pieces then go through the same buffer, so the order of the text is kept.
 */
#include "data/docs/passages.h"

#include <string_view>

#include "base/white_space.h"
#include "data/docs/extract.h"
#include "data/docs/text.h"

namespace velmoran::data::docs {

namespace {

// Large enough for a paragraph to stay whole, small enough for a search hit to be read at a glance.
constexpr std::size_t kPassageChars = 1200;

// The byte length of the first `count` characters of `text` (all of it when it is shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) aren't counted, so the returned index is where a character
        // starts and a cut there splits none: for "éa" and a count of 1 it is 2.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == count) return i;
        ++chars;
    }
    return text.size();
}

// A line over the limit, packed sentence by sentence into pieces that fit.
void pack_sentences(std::string_view line, std::vector<std::string>& pieces) {
    std::string current;
    std::size_t current_chars = 0;
    auto finish = [&] {
        pieces.emplace_back(white_space::trim(current));
        current.clear();
        current_chars = 0;
    };
    while (!line.empty()) {
        // The end mark stays with its sentence and nothing is put between sentences, so "3.14",
        // split after the dot, closes up again when both halves fit.
        std::size_t end = line.find_first_of(".!?\n");
        std::size_t length = end == std::string_view::npos ? line.size() : end + 1;
        std::string_view sentence = line.substr(0, length);
        line.remove_prefix(length);
        std::size_t chars = char_count(sentence);
        if (!current.empty() && current_chars + chars > kPassageChars) finish();
        if (chars <= kPassageChars) {
            current.append(sentence);
            current_chars += chars;
            continue;
        }
        // `current` is empty here, because an oversized sentence has already forced it out above.
        // A sentence of 3000 characters gives 1200, 1200 and 600 before trimming.
        while (!sentence.empty()) {
            std::size_t cut = prefix_bytes(sentence, kPassageChars);
            pieces.emplace_back(white_space::trim(sentence.substr(0, cut)));
            sentence.remove_prefix(cut);
        }
    }
    if (!white_space::trim(current).empty()) finish();
}

}  // namespace

SourceKind source_kind(const std::filesystem::path& path) {
    static constexpr std::string_view kTables[] = {"csv", "tsv", "xls", "xlsx", "xlsm", "xlsb", "ods"};
    static constexpr std::string_view kPictures[] = {"png", "jpg", "jpeg", "gif", "bmp", "webp"};
    std::string ext = file_extension(path);
    for (auto t : kTables)
        if (ext == t) return SourceKind::Table;
    for (auto p : kPictures)
        if (ext == p) return SourceKind::Picture;
    return SourceKind::Document;
}

std::vector<Passage> split_passages(const std::vector<PageText>& pages) {
    std::vector<Passage> passages;
    for (const auto& page : pages) {
        std::string buffer;
        std::size_t buffer_chars = 0;
        auto emit = [&] {
            std::string_view trimmed = white_space::trim(buffer);
            if (!trimmed.empty()) passages.push_back({page.number, std::string(trimmed)});
            buffer.clear();
            buffer_chars = 0;
        };
        auto feed = [&](std::string_view piece) {
            if (piece.empty()) {
                // One blank line between "a" and "b" gives "a\nb", two or more give "a\n\nb";
                // blank lines before the first text of a passage add nothing.
                if (!buffer.empty() && !buffer.ends_with("\n\n")) {
                    buffer += '\n';
                    ++buffer_chars;
                }
                return;
            }
            std::size_t chars = char_count(piece);
            // Tested before appending: with 700 characters held and 600 arriving, the 700 go out
            // and the piece starts a new passage.
            if (!buffer.empty() && buffer_chars + chars > kPassageChars) emit();
            if (!buffer.empty() && !buffer.ends_with('\n')) {
                buffer += '\n';
                ++buffer_chars;
            }
            buffer.append(piece);
            buffer_chars += chars;
        };
        std::string_view text = page.text;
        std::vector<std::string> pieces;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            line = white_space::trim(line);  // takes the CR of a CR LF break with the rest
            if (char_count(line) <= kPassageChars) {
                feed(line);
                continue;
            }
            pieces.clear();
            pack_sentences(line, pieces);
            for (const auto& piece : pieces)
                feed(piece);
        }
        // Flushes what is left of the page, so no passage spans two pages and its page number
        // holds for all its text.
        emit();
    }
    return passages;
}

}  // namespace velmoran::data::docs
