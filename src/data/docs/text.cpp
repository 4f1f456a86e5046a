#include "data/docs/text.h"

#include <cstring>

#include "base/utf8.h"
#include "base/white_space.h"

namespace velmoran::data::docs {

namespace {
// A zero byte this early means a binary file (UTF-16 text included).
constexpr std::size_t kBinarySniffBytes = 8192;
}  // namespace

Result<std::string> plain_text(std::string_view bytes) {
    if (bytes.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos)
        return fail(std::string(kUnreadableKind));
    std::string decoded = utf8::lossy(bytes);
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') continue;
        out += decoded[i];
    }
    return out;
}

void tidy_lines_in_place(std::string& text) {
    // Every line is written no later than it was read, so the text is rewritten where it lies. A last
    // line gets its line feed first (the result is the same: a final one starts no line), so that writing
    // one after it never runs past the end.
    if (!text.empty() && text.back() != '\n') text += '\n';
    char* data = text.data();
    std::size_t out = 0;
    std::string_view rest(text);
    bool previous_blank = false;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A CR before the LF is part of the break, and White_Space besides, so trimming takes it.
        line = white_space::trim_end(line);
        if (line.empty()) {
            if (!previous_blank) data[out++] = '\n';
            previous_blank = true;
            continue;
        }
        previous_blank = false;
        std::memmove(data + out, line.data(), line.size());
        out += line.size();
        data[out++] = '\n';
    }
    std::string_view trimmed = white_space::trim(std::string_view(data, out));
    std::size_t start = static_cast<std::size_t>(trimmed.data() - data);
    text.resize(start + trimmed.size());
    text.erase(0, start);
}

std::string tidy_lines(std::string_view text) {
    std::string out(text);
    tidy_lines_in_place(out);
    return out;
}

std::vector<PageText> single_page(std::string text) {
    std::vector<PageText> pages(1);
    pages[0].text = std::move(text);
    return pages;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace velmoran::data::docs
