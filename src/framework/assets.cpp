/*
 * Turns an address of the page into an answer: the address becomes a decoded path, the path a
 * short list of table keys, and the first key whose stream decompresses supplies the body. An HTML
 * page takes one more step, in which the nonce placeholders in its text are replaced and the same
 * nonces go into its policy header, so page and header must be sent as a pair. Nothing is cached:
 * each request decompresses its file and draws its nonces again.
 */
#include "framework/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "base/percent.h"

namespace velmoran::framework {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // Checked before the loop, so that b(i) does not read past the end of a character cut short.
    if (n == 0 || n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    // Continuation bytes alone are not enough: E0 9F BF would be an overlong U+07FF, and ED A0 80
    // the surrogate U+D800.
    if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
    // Likewise F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 is U+110000, past the last
    // code point.
    if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
    return n;
}

// Unlike utf8::lossy (one U+FFFD per maximal invalid subpart), a character cut short gives one per byte.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        std::size_t n = utf8_sequence(in);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(in.substr(0, n));
        }
        in.remove_prefix(n);
    }
    return out;
}

std::string_view address_path(std::string_view address) {
    if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
        auto slash = address.find('/', scheme + 3);
        address = slash == std::string_view::npos ? std::string_view{} : address.substr(slash);
    }
    return address.substr(0, address.find_first_of("?#"));
}

// Steps 1 to 3 of a request: the path the lookups start from, without its leading "/".
std::string request_path(std::string_view address) {
    std::string_view path = address_path(address);
    if (path.ends_with('/')) path.remove_suffix(1);
    // Decoded only after the cuts, so an encoded "%3F" or "%23" stays part of the file's name
    // instead of ending the path.
    std::string decoded = utf8_lossy(percent::decode(path));
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

// Rebuilds the path segment by segment, so "a//b\.\c" becomes "/a/b/c". A ".." stays an ordinary
// segment, to be compared with the table's keys like any other.
std::string key_of(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            key += '/';
            key += segment;
        }
        // After the last segment this is size + 1, which ends the loop; an empty path also makes
        // just one pass.
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

// Joins two 32-bit draws into 64 bits. Each thread has its own device, so concurrent requests do
// not share one.
std::uint64_t fresh_nonce() {
    static thread_local std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

// Every occurrence gets a number of its own, returned in page order. The placeholder must not be
// empty, or the search would never run out of matches.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t at = 0;
    while ((at = page.find(placeholder, at)) != std::string::npos) {
        std::string n = fmt::format("{}", fresh_nonce());
        page.replace(at, placeholder.size(), n);
        at += n.size();
        nonces.push_back(std::move(n));
    }
    return nonces;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits at ";" and then at spaces: the first word is the name, the rest are sources. Empty
// directives vanish; repeated names stay separate entries, of which extend changes the first.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    std::size_t start = 0;
    while (start < policy.size()) {
        std::size_t end = std::min(policy.find(';', start), policy.size());
        std::string_view text = policy.substr(start, end - start);
        Directive d;
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == ' ')
                ++i;
            std::size_t j = text.find(' ', i);
            if (j == std::string_view::npos) j = text.size();
            if (j > i)
                (d.name.empty() ? d.name : d.sources.emplace_back()) = std::string(text.substr(i, j - i));
            i = j;
        }
        if (!d.name.empty()) out.push_back(std::move(d));
        start = end + 1;
    }
    return out;
}

void extend(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
            std::span<const std::string_view> digests) {
    // With nothing to add the policy must stay as it is: a new "script-src" or "style-src" would
    // replace what "default-src" grants for that kind.
    if (nonces.empty() && digests.empty()) return;
    auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
    if (it == policy.end()) it = policy.insert(policy.end(), Directive{std::string(name), {}});
    // A directive created here starts without sources, so "'self'" keeps the app's own files
    // allowed beside the nonces and digests.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
        it->sources.push_back("'self'");
    for (const auto& n : nonces)
        it->sources.push_back(fmt::format("'nonce-{}'", n));
    for (auto d : digests)
        it->sources.emplace_back(d);
}

}  // namespace

// Binary search, so it relies on the entries being sorted by key in plain byte order. lower_bound
// stops at the first key not less than the wanted one, hence the equality test.
const AssetEntry* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    std::string_view in = compressed(*entry);
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out(entry->decoded_size, '\0');
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_out = out.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Released before the result is judged, so that a refused stream does not leak the decoder.
    BrotliDecoderDestroyInstance(state);
    // A stream that is corrupt, ends early, has bytes after its end or decodes to another size than the
    // table says counts as absent.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 0) return std::nullopt;
    return out;
}

// Compares names exactly, case included, and gives the first match. The pointer holds only while
// the headers are left unchanged.
const std::string* AssetAnswer::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

std::string asset_key(std::string_view address) {
    return key_of(request_path(address));
}

// The result fits only the page as rewritten here. For example, "default-src 'self'" with one
// style placeholder, no script placeholder and no digests becomes "default-src 'self'; style-src
// 'self' 'nonce-N'", N being the number put into the page.
std::string complete_policy(std::string_view policy, std::string& page,
                            std::span<const std::string_view> digests) {
    auto directives = parse_policy(policy);
    extend(directives, "script-src", fill_nonces(page, kScriptNoncePlaceholder), digests);
    extend(directives, "style-src", fill_nonces(page, kStyleNoncePlaceholder), {});
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

AssetAnswer answer_asset_request(const AssetTable& table, std::string_view address, std::string_view policy,
                                 std::string_view origin) {
    std::string path = request_path(address);
    // For "docs" these are "/docs", "/docs.html", "/docs/index.html" and the start page. An
    // unknown path therefore gets the start page with status 200, and the 500 below is reached
    // only when that cannot be read either.
    const std::string candidates[] = {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"),
                                      "/index.html"};
    AssetAnswer answer;
    answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    for (const auto& key : candidates) {
        auto bytes = table.get(key);
        if (!bytes) continue;
        // Not null: get has just found this key.
        const AssetEntry* entry = table.find(key);
        answer.headers.emplace_back("Content-Type", std::string(entry->content_type));
        if (key.ends_with(".html")) {
            // Only pages are treated as text; other files go out byte for byte.
            std::string page = utf8_lossy(*bytes);
            // Must run before the page is moved into the body, since it replaces the placeholders
            // in place.
            answer.headers.emplace_back("Content-Security-Policy",
                                        complete_policy(policy, page, table.digests_of_page(key)));
            answer.body = std::move(page);
        } else {
            answer.body = std::move(*bytes);
        }
        return answer;
    }
    answer.status = 500;
    answer.body = fmt::format("asset not found: {}", path);
    return answer;
}

}  // namespace velmoran::framework
