// The embedded frontend: lookups, fallbacks, content types and the completed policy of the start page,
// on a table packed at build time from tests/fixtures/frontend.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "framework/assets.h"
#include "framework/config.h"

namespace velmoran::testing {
// The lookup, digest and request tests share this one packed table by const reference, while the
// policy, stream size and missing start page tests build their own small inputs by hand.
const framework::AssetTable& fixture_assets();
}

namespace {

using velmoran::framework::answer_asset_request;
using velmoran::framework::AssetAnswer;
using velmoran::framework::AssetEntry;
using velmoran::framework::AssetTable;
using velmoran::testing::fixture_assets;
namespace config = velmoran::framework::config;

// The key starts with a slash, so it is appended to the folder name as it stands. Binary mode
// keeps the bytes exact for the comparisons and hashes. A file that cannot be opened gives an
// empty string, which shows up as a mismatch in the test and not as an error here.
std::string fixture(std::string_view key) {
    std::ifstream in(std::string(VELMORAN_TEST_FIXTURES) + "/frontend" + std::string(key), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Requests go out with the application's own policy and origin constants, so the header values
// spelled out in the tests below must change together with those constants.
AssetAnswer ask(std::string_view address) {
    return answer_asset_request(fixture_assets(), address, config::kContentSecurityPolicy,
                                config::kAppOrigin);
}

std::string header(const AssetAnswer& a, std::string_view name) {
    const std::string* v = a.header(name);
    return v ? *v : "<none>";
}

// The list is compared in order, so the entries must come sorted by byte value: capitals sort
// before small letters, and "/assets/index-Zx81Kk0a.css" before "/assets/inter-Lp0oIi9u.woff2"
// because 'd' is less than 't'.
TEST(AssetTable, HoldsEveryFileOfTheFolderDecompressedByKey) {
    const auto& table = fixture_assets();
    std::vector<std::string> keys;
    for (const AssetEntry& e : table.entries())
        keys.emplace_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"/about.html", "/assets/data-Hh2jK3lL.json",
                                              "/assets/index-Ab3dE_9z.js", "/assets/index-Zx81Kk0a.css",
                                              "/assets/inter-Lp0oIi9u.woff2", "/assets/katex-Ty6rE5wQ.ttf",
                                              "/assets/logo-Mn4bV7cX.svg", "/assets/pdf.worker-Qw8-rT2y.mjs",
                                              "/docs/index.html", "/index.html"}));
    for (const auto& key : keys) {
        auto bytes = table.get(key);
        // Stops here when the key gives nothing, since the next lines dereference both this result
        // and the one of find.
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, fixture(key)) << key;
        // Brotli can make a tiny file slightly longer than its plain text, so a stream may exceed
        // the file by up to 15 bytes.
        EXPECT_LT(table.compressed(*table.find(key)).size(), bytes->size() + 16) << key;
    }
    // Lookup by key is exact: case counts, the leading slash is required and a folder is not a
    // key. The fallbacks for such addresses belong to answer_asset_request, not to the table.
    EXPECT_FALSE(table.get("/Index.html"));
    EXPECT_FALSE(table.get("index.html"));
    EXPECT_FALSE(table.get("/assets"));
}

// Hashes the fixture scripts afresh with OpenSSL and a small base64 encoder, so the packed digests
// are checked against the files and not against themselves.
TEST(AssetTable, ScriptDigestsAreTheSortedHashesOfEveryScript) {
    std::vector<std::string> expected;
    for (std::string_view key : {"/assets/index-Ab3dE_9z.js", "/assets/pdf.worker-Qw8-rT2y.mjs"}) {
        std::string bytes = fixture(key);
        unsigned char sha[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sha);
        static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string b64;
        // The 32 hash bytes are taken as 11 groups of three, which makes 44 characters. In the
        // last group, i = 30, bytes 30 and 31 exist and byte 32 does not, so the bounds checks
        // stop a read past the array and the text ends in a single '='.
        for (int i = 0; i < 33; i += 3) {
            // Three bytes are joined into 24 bits and cut into four 6-bit indexes. For example
            // 0x4d, 0x61, 0x6e become 0x4d616e, then 19, 22, 5 and 46, which is "TWFu".
            unsigned v = sha[i] << 16 | (i + 1 < 32 ? sha[i + 1] << 8 : 0) | (i + 2 < 32 ? sha[i + 2] : 0);
            b64 += abc[v >> 18 & 63];
            b64 += abc[v >> 12 & 63];
            b64 += i + 1 < 32 ? abc[v >> 6 & 63] : '=';
            b64 += i + 2 < 32 ? abc[v & 63] : '=';
        }
        expected.push_back("'sha256-" + b64 + "'");
    }
    // The table gives its digests sorted by their text, which need not be the order of the file
    // names, so the expected ones are sorted the same way.
    std::sort(expected.begin(), expected.end());
    auto digests = fixture_assets().digests_of_page("/index.html");
    std::vector<std::string> got(digests.begin(), digests.end());
    EXPECT_EQ(got, expected);
    // 44 base64 characters, 7 for "sha256-" and 2 quotes make 53.
    for (const auto& d : got)
        EXPECT_EQ(d.size(), 53u) << d;
}

TEST(AssetRequests, AnswerTheFileOrItsFallbackWithItsType) {
    struct Case {
        std::string_view address;
        std::string_view served;  // the key whose bytes come back
        std::string_view type;
    };
    // A path is decoded and tidied before the lookup: query and fragment go, %2D becomes '-', a
    // backslash counts as a slash, and empty or "." segments vanish. What is not a key may still
    // match with ".html" or "/index.html" added, as /about and /docs do. The rest, including a
    // path with ".." or the wrong case, gets the start page with status 200, so the frontend can
    // route it.
    const Case cases[] = {
        {"app://localhost/", "/index.html", "text/html"},
        {"app://localhost", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/assets/index-Zx81Kk0a.css?v=2", "/assets/index-Zx81Kk0a.css", "text/css"},
        {"/assets/index-Zx81Kk0a.css#top", "/assets/index-Zx81Kk0a.css", "text/css"},
        {"/assets/index%2DZx81Kk0a.css", "/assets/index-Zx81Kk0a.css", "text/css"},
        {"/assets//./index-Zx81Kk0a.css", "/assets/index-Zx81Kk0a.css", "text/css"},
        {"/assets\\index-Zx81Kk0a.css", "/assets/index-Zx81Kk0a.css", "text/css"},
        {"/assets/x/../index-Zx81Kk0a.css", "/index.html", "text/html"},
        {"/assets/index-Ab3dE_9z.js", "/assets/index-Ab3dE_9z.js", "text/javascript"},
        {"/assets/pdf.worker-Qw8-rT2y.mjs", "/assets/pdf.worker-Qw8-rT2y.mjs", "text/javascript"},
        {"/assets/logo-Mn4bV7cX.svg", "/assets/logo-Mn4bV7cX.svg", "image/svg+xml"},
        {"/assets/inter-Lp0oIi9u.woff2", "/assets/inter-Lp0oIi9u.woff2", "application/font-woff"},
        {"/assets/katex-Ty6rE5wQ.ttf", "/assets/katex-Ty6rE5wQ.ttf", "application/font-sfnt"},
        {"/assets/data-Hh2jK3lL.json", "/assets/data-Hh2jK3lL.json", "application/json"},
        {"/ASSETS/index-Ab3dE_9z.js", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        AssetAnswer a = ask(c.address);
        EXPECT_EQ(a.status, 200) << c.address;
        EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "app://localhost") << c.address;
        EXPECT_EQ(header(a, "Content-Type"), c.type) << c.address;
        std::string expected = fixture(c.served);
        // HTML answers must carry a policy and other files must not. The body is left out here
        // because the start page is rewritten on its way out.
        if (c.served.ends_with(".html")) {
            EXPECT_NE(header(a, "Content-Security-Policy"), "<none>") << c.address;
        } else {
            EXPECT_EQ(a.body, expected) << c.address;
            EXPECT_EQ(header(a, "Content-Security-Policy"), "<none>") << c.address;
        }
        // The start page holds a nonce drawn for the answer and cannot equal its file. The other
        // HTML pages must still come back byte for byte.
        if (c.served != "/index.html") {
            EXPECT_EQ(a.body, expected) << c.address;
        }
    }
}

TEST(AssetRequests, TheStartPageCarriesTheCompletedPolicyAndFreshNonces) {
    AssetAnswer a = ask("app://localhost/index.html");
    auto digests = fixture_assets().digests_of_page("/index.html");
    std::smatch m;
    // The match refers to characters inside a.body, so the answer has to outlive it. Asserting
    // first keeps m[1] from being read after a failed search.
    ASSERT_TRUE(std::regex_search(a.body, m, std::regex("nonce=\"([0-9]+)\""))) << a.body;
    std::string nonce = m[1];
    // The nonce is taken from the body and put into the expected header, which proves that both
    // carry the same value; a browser would refuse the script otherwise. The digests follow the
    // nonce in their sorted order.
    std::string expected =
        "default-src 'self'; script-src 'self' 'nonce-" + nonce + "' " + std::string(digests[0]) + " " +
        std::string(digests[1]) +
        "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; "
        "connect-src 'self' ipc: http://ipc.localhost";
    EXPECT_EQ(header(a, "Content-Security-Policy"), expected);
    EXPECT_EQ(a.body.find("__VELMORAN_SCRIPT_NONCE__"), std::string::npos);

    std::smatch again;
    // The body is kept in a variable because a match result points into the searched string, and
    // regex_search does not accept a temporary one.
    std::string second = ask("/").body;
    ASSERT_TRUE(std::regex_search(second, again, std::regex("nonce=\"([0-9]+)\"")));
    EXPECT_NE(again[1].str(), nonce) << "each answer draws its own nonce";

    // A page without placeholders still lists every script digest.
    AssetAnswer about = ask("/about.html");
    // With no nonce to add, the first digest must follow 'self' directly.
    EXPECT_NE(header(about, "Content-Security-Policy").find("script-src 'self' 'sha256-"), std::string::npos);
}

// Calls complete_policy directly on small policies. A directive gets 'self' just when it also
// gains a digest or a nonce, and a missing script-src is created, since a directive of its own
// replaces default-src for scripts.
TEST(AssetPolicy, CompletionAddsSelfAndStyleNoncesOnlyWhereNeeded) {
    struct Case {
        std::string_view name;
        std::string_view policy;
        std::string page;
        std::vector<std::string_view> digests;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing to add",
         "script-src https://x; style-src 'self'",
         "<p>",
         {},
         "script-src https://x; style-src 'self'"},
        {"self added before digests",
         "script-src https://x",
         "<p>",
         {"'sha256-a'"},
         "script-src https://x 'self' 'sha256-a'"},
        {"directive created",
         "default-src 'self'",
         "<p>",
         {"'sha256-a'"},
         "default-src 'self'; script-src 'self' 'sha256-a'"},
        {"style nonce",
         "style-src 'unsafe-inline'",
         "<style nonce=\"__VELMORAN_STYLE_NONCE__\">",
         {},
         "style-src 'unsafe-inline' 'self' 'nonce-N'"},
        {"spaces collapse",
         "  script-src   'self' ;; img-src data: ",
         "<p>",
         {},
         "script-src 'self'; img-src data:"},
    };
    for (auto c : cases) {
        std::string got = velmoran::framework::complete_policy(c.policy, c.page, c.digests);
        // Nonces are random digits, so they are replaced by N to allow a fixed expected text. A
        // nonce that was not all digits would stay and fail the comparison.
        got = std::regex_replace(got, std::regex("'nonce-[0-9]+'"), "'nonce-N'");
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(AssetTable, AStreamMustDecodeToTheSizeTheTableGives) {
    const std::string text = "a file of the frontend";
    std::vector<std::uint8_t> blob(BrotliEncoderMaxCompressedSize(text.size()));
    // On entry this is the room in the buffer; the encoder overwrites it with the number of bytes
    // it wrote.
    std::size_t size = blob.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      blob.data()));
    // The entry's sizes are given in braces, where an implicit narrowing from size_t would not
    // compile, hence the explicit casts.
    const auto stream = static_cast<std::uint32_t>(size);
    const auto plain = static_cast<std::uint32_t>(text.size());
    struct Case {
        std::string_view name;
        AssetEntry entry;
        std::optional<std::string> expected;
    };
    // The text has 22 bytes, so the wrong sizes are 21 and 23. Too small, too large and a stream
    // cut by one byte must each give nothing, never a partial file.
    const Case cases[] = {
        {"as packed", {"/a.txt", "text/plain", 0, stream, plain}, text},
        {"said shorter", {"/a.txt", "text/plain", 0, stream, plain - 1}, std::nullopt},
        {"said longer", {"/a.txt", "text/plain", 0, stream, plain + 1}, std::nullopt},
        {"stream cut", {"/a.txt", "text/plain", 0, stream - 1, plain}, std::nullopt},
    };
    for (const auto& c : cases) {
        AssetTable table(std::span<const AssetEntry>(&c.entry, 1), blob.data(), {});
        EXPECT_EQ(table.get("/a.txt"), c.expected) << c.name;
    }
}

TEST(AssetRequests, AMissOfEvenTheStartPageIsStatus500) {
    // A table without a start page, and one whose start page does not decompress.
    static const unsigned char blob[] = {0x1b, 0xff, 0xff, 0xff, 0x00};
    // Two ways to have no start page: here the entry exists but its stream does not decode, and in
    // the next table the key is absent. Both must lead to the same answers.
    const AssetEntry broken[] = {{"/index.html", "text/html", 0, sizeof blob, 64}};
    const AssetEntry none[] = {{"/a.js", "text/javascript", 0, sizeof blob, 64}};
    for (auto entries : {std::span<const AssetEntry>(broken), std::span<const AssetEntry>(none)}) {
        AssetTable table(entries, blob, {});
        // Confirms that the bytes really fail to decode, as the cases below rely on it.
        EXPECT_FALSE(table.get(entries[0].key));
        struct Case {
            std::string_view address, body;
        };
        // The message names the decoded path without its leading slash or query, and an empty path
        // as index.html. Bytes that are not UTF-8 turn into U+FFFD: %FF gives one, and the
        // unfinished sequence %E2%82 gives two before the 'A'. That 'A' is a separate literal, as
        // it would otherwise be read as part of the hex escape.
        for (auto c : {Case{"app://localhost/settings?tab=1", "asset not found: settings"},
                       Case{"/", "asset not found: index.html"},
                       Case{"/caf%C3%A9/%FF", "asset not found: caf\u00e9/\xEF\xBF\xBD"},
                       Case{"/%E2%82A",
                            "asset not found: \xEF\xBF\xBD\xEF\xBF\xBD"
                            "A"}}) {
            AssetAnswer a =
                answer_asset_request(table, c.address, config::kContentSecurityPolicy, config::kAppOrigin);
            EXPECT_EQ(a.status, 500) << c.address;
            EXPECT_EQ(a.body, c.body) << c.address;
            EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "app://localhost") << c.address;
        }
    }
}

}  // namespace
