// form.cpp: percent-encode sets, percent-decoding and the form codec.
#include "url/form.h"

#include <array>
#include <cstdint>

#include "base/percent.h"
#include "base/utf8.h"

namespace velmoran::url {
namespace {

// One slot for each EncodeSet enumerator, whose value is the index; adding an enumerator means
// raising this and filling its slot in build_sets.
constexpr std::size_t kSetCount = 8;
using ByteSet = std::array<bool, 256>;

// The cast matters where char is signed: a byte above 0x7F would otherwise become a negative
// index.
constexpr void add(ByteSet& set, std::string_view chars) {
    for (char c : chars)
        set[static_cast<unsigned char>(c)] = true;
}

// Each set is built from the one before it, as the standard defines them.
constexpr std::array<ByteSet, kSetCount> build_sets() {
    std::array<ByteSet, kSetCount> sets{};
    ByteSet c0{};
    for (int b = 0; b < 0x20; ++b)
        c0[b] = true;
    for (int b = 0x7F; b < 0x100; ++b)
        c0[b] = true;
    sets[static_cast<int>(EncodeSet::C0Control)] = c0;

    ByteSet fragment = c0;
    add(fragment, " \"<>`");
    sets[static_cast<int>(EncodeSet::Fragment)] = fragment;

    // Query starts again from the control set, not from Fragment, so a backtick is escaped in a
    // fragment but stays in a query.
    ByteSet query = c0;
    add(query, " \"#<>");
    sets[static_cast<int>(EncodeSet::Query)] = query;

    ByteSet special_query = query;
    add(special_query, "'");
    sets[static_cast<int>(EncodeSet::SpecialQuery)] = special_query;

    // Path grows from Query rather than SpecialQuery, so an apostrophe stays as it is in paths,
    // user info and components; Form adds it again.
    ByteSet path = query;
    add(path, "?`{}");
    sets[static_cast<int>(EncodeSet::Path)] = path;

    ByteSet userinfo = path;
    add(userinfo, "/:;=@[\\]^|");
    sets[static_cast<int>(EncodeSet::Userinfo)] = userinfo;

    ByteSet component = userinfo;
    add(component, "$%&+,");
    sets[static_cast<int>(EncodeSet::Component)] = component;

    ByteSet form = component;
    add(form, "!'()~");
    sets[static_cast<int>(EncodeSet::Form)] = form;
    return sets;
}

constexpr std::array<ByteSet, kSetCount> kSets = build_sets();
constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char byte) {
    out.push_back('%');
    out.push_back(kUpperHex[byte >> 4]);
    out.push_back(kUpperHex[byte & 0x0F]);
}

void append_form_component(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The space is tested first because it is also in the Form set and would otherwise come
        // out as "%20".
        if (b == ' ')
            out.push_back('+');
        else if (kSets[static_cast<int>(EncodeSet::Form)][b])
            append_escaped(out, b);
        else
            out.push_back(c);
    }
}

// Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
// gives "a b+c". In the other order both would become spaces.
std::string decode_form_component(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return utf8::lossy(percent_decode(spaced));
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
    return kSets[static_cast<int>(set)][byte];
}

// Appends to `out` without clearing it. "%" is only in Component and Form, so "%20" passes
// unchanged through the other sets but becomes "%2520" in those two.
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
    const ByteSet& bytes = kSets[static_cast<int>(set)];
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (bytes[b])
            append_escaped(out, b);
        else
            out.push_back(c);
    }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    percent_encode_into(out, text, set);
    return out;
}

std::string percent_decode(std::string_view text) {
    return percent::decode(text);
}

FormPairs form_decode(std::string_view input) {
    FormPairs pairs;
    std::size_t begin = 0;
    // `begin` may equal the size, after a trailing "&" or for empty input; the piece is then empty
    // and skipped, and the next step ends the loop.
    while (begin <= input.size()) {
        std::size_t end = input.find('&', begin);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view piece = input.substr(begin, end - begin);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            // Without "=" the whole piece is the name: "a" gives ("a", ""), "=b" gives ("", "b")
            // and "a=b=c" gives ("a", "b=c").
            const std::string_view name = piece.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(decode_form_component(name), decode_form_component(value));
        }
        begin = end + 1;
    }
    return pairs;
}

std::string form_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_form_component(out, text);
    return out;
}

std::string form_encode(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // An empty `out` can only mean the first pair, since each pair writes at least its "=".
        if (!out.empty()) out.push_back('&');
        append_form_component(out, name);
        out.push_back('=');
        append_form_component(out, value);
    }
    return out;
}

}  // namespace velmoran::url
