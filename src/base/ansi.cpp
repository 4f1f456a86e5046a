#include "base/ansi.h"

#include <cstring>

namespace velmoran::project_apps {
namespace {

constexpr char kEsc = '\x1b';

bool is_parameter(unsigned char c) {
    return (c >= '0' && c <= '9') || c == ';' || c == '?';
}
bool is_intermediate(unsigned char c) {
    return c >= 0x20 && c <= 0x2F;
}
bool is_final(unsigned char c) {
    return c >= 0x40 && c <= 0x7E;
}

// Length of the control sequence starting at text[i], or 0 when none starts there. The three classes
// share no character, so a sequence that starts here has exactly one possible end.
std::size_t sequence_at(std::string_view text, std::size_t i) {
    std::size_t j = i + 1;
    if (j >= text.size() || text[j] != '[') return 0;
    ++j;
    while (j < text.size() && is_parameter(static_cast<unsigned char>(text[j])))
        ++j;
    while (j < text.size() && is_intermediate(static_cast<unsigned char>(text[j])))
        ++j;
    if (j >= text.size() || !is_final(static_cast<unsigned char>(text[j]))) return 0;
    return j + 1 - i;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this offset is already in `out`
    std::size_t i = 0;
    while (i < text.size()) {
        const void* esc = std::memchr(text.data() + i, kEsc, text.size() - i);
        if (esc == nullptr) break;
        i = static_cast<const char*>(esc) - text.data();
        std::size_t len = sequence_at(text, i);
        if (len == 0) {
            ++i;  // a later match may start inside what looked like the start of one
            continue;
        }
        out.append(text.data() + copied, i - copied);
        i += len;
        copied = i;
    }
    out.append(text.data() + copied, text.size() - copied);
    return out;
}

}  // namespace velmoran::project_apps
