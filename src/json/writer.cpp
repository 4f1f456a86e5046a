#include "json/writer.h"

#include "json/text_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmoran::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The reference writer's plain-notation range: numbers whose decimal exponent kk (value < 10^kk)
// satisfies kMinFraction < kk <= kMaxPlain are written without an exponent.
struct FloatLayout {
    int max_plain;
    int min_fraction;
};
constexpr FloatLayout kF64Layout{16, -5};
constexpr FloatLayout kF32Layout{13, -6};

void append_int(std::string& out, int v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// `scientific` is std::to_chars' shortest round-trip text in scientific form ("-1.5e-07"); the
// digits are laid out again because the default layout ("1e+15") is not the one we write.
void lay_out(std::string& out, std::string_view scientific, FloatLayout layout) {
    const char* p = scientific.data();
    const char* end = p + scientific.size();
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[40];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    const int kk = exp + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - n;    // value = digits * 10^k
    if (0 <= k && kk <= layout.max_plain) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= layout.max_plain) {
        out.append(digits, kk);
        out += '.';
        out.append(digits + kk, n - kk);
    } else if (layout.min_fraction < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, n);
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        append_int(out, kk - 1);
    }
}

template <class F>
void append_float(std::string& out, F value, FloatLayout layout) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    lay_out(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), layout);
}

bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// Index of the first byte at or after `i` that must be escaped, or `n`.
std::size_t find_escape(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i < n && !needs_escape(static_cast<unsigned char>(p[i])))
        ++i;
    return i;
}

void write_scalar(std::string& out, const Value& v) {
    switch (v.type()) {
        case Type::Null:
            out += "null";
            break;
        case Type::Bool:
            out += v.as_bool() ? "true" : "false";
            break;
        case Type::U64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_u64());
            out.append(buf, r.ptr);
            break;
        }
        case Type::I64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_i64());
            out.append(buf, r.ptr);
            break;
        }
        case Type::F64:
            append_f64(out, v.as_f64());
            break;
        case Type::String:
            write_string(out, v.as_string());
            break;
        case Type::Array:
        case Type::Object:
            break;
    }
}

// Rust-style debug quoting, the form refusal texts show a found string in.
void append_debug_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        unsigned code = 0;
        bool control = false;
        if (c < 0x20 || c == 0x7F) {
            code = c;
            control = true;
        } else if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {  // U+0080..U+009F, the C1 controls
                code = d;
                control = true;
                ++i;
            }
        }
        if (!control) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\u{";
        if (code >= 0x10) out += kHex[code >> 4];
        out += kHex[code & 0xF];
        out += '}';
    }
    out += '"';
}

}  // namespace

void append_f64(std::string& out, double value) {
    append_float(out, value, kF64Layout);
}
void append_f32(std::string& out, float value) {
    append_float(out, value, kF32Layout);
}

std::string format_f64(double value) {
    std::string out;
    append_f64(out, value);
    return out;
}

std::string format_f32(float value) {
    std::string out;
    append_f32(out, value);
    return out;
}

void write_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t start = 0;
    while (true) {
        std::size_t i = find_escape(p, start, n);
        out.append(p + start, i - start);
        if (i == n) break;
        unsigned char c = static_cast<unsigned char>(p[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        start = i + 1;
    }
    out += '"';
}

void write(std::string& out, const Value& root) {
    // An explicit stack: values built by code may nest deeper than any call stack allows.
    struct Frame {
        const Value* container;
        std::size_t next;
    };
    std::vector<Frame> stack;
    auto open = [&](const Value& v) {
        if (v.is_array()) {
            if (v.as_array().empty()) {
                out += "[]";
                return;
            }
            out += '[';
            stack.push_back({&v, 0});
        } else if (v.is_object()) {
            if (v.as_object().empty()) {
                out += "{}";
                return;
            }
            out += '{';
            stack.push_back({&v, 0});
        } else {
            write_scalar(out, v);
        }
    };
    open(root);
    while (!stack.empty()) {
        const Value& container = *stack.back().container;
        const std::size_t i = stack.back().next++;
        if (container.is_array()) {
            const Array& items = container.as_array();
            if (i == items.size()) {
                out += ']';
                stack.pop_back();
                continue;
            }
            if (i > 0) out += ',';
            open(items[i]);
        } else {
            const Object& members = container.as_object();
            if (i == members.size()) {
                out += '}';
                stack.pop_back();
                continue;
            }
            if (i > 0) out += ',';
            const Member& m = *(members.begin() + static_cast<std::ptrdiff_t>(i));
            write_string(out, m.key);
            out += ':';
            open(m.value);
        }
    }
}

std::string to_text(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string reindent(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t depth = 0;
    auto newline = [&] {
        out += '\n';
        out.append(depth * 2, ' ');
    };
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[i];
        switch (c) {
            case '"': {
                std::size_t j = i + 1;
                while (j < n && text[j] != '"')
                    j += text[j] == '\\' ? 2 : 1;
                j = std::min(j, n - 1);
                out.append(text.substr(i, j - i + 1));
                i = j;
                break;
            }
            case '[':
            case '{': {
                const char close = c == '[' ? ']' : '}';
                std::size_t j = i + 1;
                while (j < n && is_ws(text[j]))
                    ++j;
                out += c;
                if (j < n && text[j] == close) {
                    out += close;
                    i = j;
                } else {
                    ++depth;
                    newline();
                }
                break;
            }
            case ']':
            case '}':
                if (depth > 0) --depth;
                newline();
                out += c;
                break;
            case ',':
                out += ',';
                newline();
                break;
            case ':':
                out += ": ";
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string to_pretty_text(const Value& value) {
    return reindent(to_text(value));
}

namespace detail {

std::string describe_f64(double d) {
    std::string out = "floating point `";
    if (std::isnan(d))
        out += "NaN";
    else if (std::isinf(d))
        out += d < 0 ? "-inf" : "inf";
    else
        append_f64(out, d);
    out += '`';
    return out;
}

std::string describe_string(std::string_view s) {
    std::string out = "string ";
    append_debug_quoted(out, s);
    return out;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64:
            return describe_f64(n.f);
    }
    return {};
}

}  // namespace detail

std::string describe(const Value& value) {
    switch (value.type()) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::U64:
            return detail::describe_number(detail::Number::of_u64(value.as_u64()));
        case Type::I64:
            return detail::describe_number(detail::Number::of_i64(value.as_i64()));
        case Type::F64:
            return detail::describe_f64(value.as_f64());
        case Type::String:
            return detail::describe_string(value.as_string());
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return {};
}

}  // namespace velmoran::json
