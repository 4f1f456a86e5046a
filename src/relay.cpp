// relay.cpp: the push rule of the relay buffer and the JSON string form of a channel message.
#include "relay.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace velmoran::relay {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The range the second byte of a sequence must fall in (Unicode Table 3-7); the later bytes are
// always 80..BF. A lead byte that starts no sequence gives need == 0.
struct Lead {
    int need;  // continuation bytes after the lead
    unsigned char lo, hi;
};

Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};  // no overlong forms
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

// Length of a valid sequence starting at s[i], or the length of its maximal invalid subpart as a
// negative number; `truncated` is set when the sequence is a valid start that the input cuts short.
int sequence_at(const unsigned char* s, std::size_t n, std::size_t i, bool& truncated) {
    truncated = false;
    Lead lead = lead_of(s[i]);
    if (lead.need == 0) return -1;
    std::size_t j = i + 1;
    if (j == n) {
        truncated = true;
        return -1;
    }
    if (s[j] < lead.lo || s[j] > lead.hi) return -1;
    for (int k = 1; k < lead.need; ++k) {
        ++j;
        if (j == n) {
            truncated = true;
            return -static_cast<int>(j - i);
        }
        if (!is_continuation(s[j])) return -static_cast<int>(j - i);
    }
    return lead.need + 1;
}

// How many trailing bytes look like the valid start of a character that the buffer cuts short.
// Only a hint for the fast path: a wrong guess is caught by validation.
std::size_t incomplete_tail(const unsigned char* s, std::size_t n) {
    for (std::size_t k = 1; k <= kMaxHeldBytes && k <= n; ++k) {
        unsigned char b = s[n - k];
        if (is_continuation(b)) continue;
        Lead lead = lead_of(b);
        return lead.need >= static_cast<int>(k) ? k : 0;
    }
    return 0;
}

bool valid_start(const unsigned char* s, std::size_t n) {
    bool truncated;
    return sequence_at(s, n, 0, truncated) < 0 && truncated;
}

bool ascii_word(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ull) == 0;
}

// Decodes with replacement into `out`. When `keep_tail` is set and the only fault is a character cut
// short at the very end, that character is not replaced: its length is returned so the caller keeps
// it. Otherwise returns 0.
std::size_t decode(std::string& out, std::string_view bytes, bool keep_tail) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool faulted = false;
    std::size_t run = 0;  // start of the valid stretch not yet copied
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            while (i + 8 <= n && ascii_word(s + i))
                i += 8;
            while (i < n && s[i] < 0x80)
                ++i;
            continue;
        }
        bool truncated;
        int len = sequence_at(s, n, i, truncated);
        if (len > 0) {
            i += static_cast<std::size_t>(len);
            continue;
        }
        out.append(bytes.data() + run, i - run);
        if (truncated && keep_tail && !faulted) return n - i;
        out.append(kReplacement);
        faulted = true;
        i += static_cast<std::size_t>(-len);
        run = i;
    }
    out.append(bytes.data() + run, n - run);
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

void append_lossy(std::string& out, std::string_view bytes) {
    decode(out, bytes, false);
}

std::string RelayBuffer::push(std::string_view bytes) {
    std::string_view data = bytes;
    if (!pending_.empty()) {
        pending_.append(bytes);
        data = pending_;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(data.data());
    std::string text;

    // The common case, whole characters with perhaps one cut short at the end, is checked at memory
    // speed; only a buffer with a fault goes through the byte-wise decoder.
    std::size_t tail = incomplete_tail(s, data.size());
    std::size_t head = data.size() - tail;
    std::size_t keep;
    if (simdjson::validate_utf8(data.data(), head) && (tail == 0 || valid_start(s + head, tail))) {
        text.assign(data.data(), head);
        keep = tail;
    } else {
        text.reserve(data.size() + 16);
        keep = decode(text, data, true);
    }

    if (data.data() == pending_.data()) {
        pending_.erase(0, pending_.size() - keep);
    } else {
        pending_.assign(data.data() + data.size() - keep, keep);
    }
    return text;
}

std::string RelayBuffer::flush() {
    std::string text;
    append_lossy(text, pending_);
    pending_.clear();
    return text;
}

std::string json_string(std::string_view text) {
    // 0 = copy as is; otherwise the character after the backslash ('u' for the \u00XX form).
    static constexpr auto kEscape = [] {
        std::array<char, 256> table{};
        for (int c = 0; c < 0x20; ++c)
            table[c] = 'u';
        table['\b'] = 'b';
        table['\f'] = 'f';
        table['\n'] = 'n';
        table['\r'] = 'r';
        table['\t'] = 't';
        table['"'] = '"';
        table['\\'] = '\\';
        return table;
    }();
    static constexpr char kHex[] = "0123456789abcdef";

    std::string out;
    out.reserve(text.size() + 2 + text.size() / 8);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        char e = kEscape[c];
        if (e == 0) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (e == 'u') {
            const char form[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(form, sizeof form);
        } else {
            const char form[] = {'\\', e};
            out.append(form, sizeof form);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
    return out;
}

}  // namespace velmoran::relay
