// assets.h: the embedded frontend: a read-only table of Brotli-compressed files generated at build time,
// and the answer the app:// scheme gives for an address of the page.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::framework {

// One file of the table. Keys are "/"-rooted paths relative to the frontend folder, matched exactly.
struct AssetEntry {
    std::string_view key;
    std::string_view content_type;  // by the file's key and bytes, fixed when the table is generated
    std::uint32_t offset;           // of its Brotli stream in the table's blob
    std::uint32_t size;             // compressed bytes
    std::uint32_t decoded_size;     // bytes once decompressed, so a file decodes in one step
};

class AssetTable {
public:
    // `entries` sorted by key; `script_digests` the sorted CSP hash sources of every ".js"/".mjs" file.
    AssetTable(std::span<const AssetEntry> entries, const unsigned char* blob,
               std::span<const std::string_view> script_digests)
        : entries_(entries), blob_(blob), script_digests_(script_digests) {}

    const AssetEntry* find(std::string_view key) const;
    // The file's bytes, decompressed anew; none when the key is absent or its stream does not decompress
    // to exactly its decoded size.
    std::optional<std::string> get(std::string_view key) const;
    // Every entry in the table's order, with its compressed bytes through compressed().
    std::span<const AssetEntry> entries() const { return entries_; }
    std::string_view compressed(const AssetEntry& entry) const {
        return {reinterpret_cast<const char*>(blob_) + entry.offset, entry.size};
    }
    // The sources a page's policy is completed with: every script digest (no page has digests of its own).
    std::span<const std::string_view> digests_of_page(std::string_view key) const { return script_digests_; }

private:
    std::span<const AssetEntry> entries_;
    const unsigned char* blob_;
    std::span<const std::string_view> script_digests_;
};

// Placeholders a page may hold where the served page gets a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELMORAN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMORAN_STYLE_NONCE__";

struct AssetAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    const std::string* header(std::string_view name) const;
};

// The key an address of the page is looked up by first: query and fragment cut, one trailing "/"
// removed, percent-decoded (bad UTF-8 replaced), "\" and "/" as separators, "." dropped, ".." kept.
std::string asset_key(std::string_view address);

// Answers a request of the page for `address` (a full app:// address or its path) under `policy`:
// the file, its fallbacks (".html", "/index.html", the start page), a page with its policy completed,
// or status 500 "asset not found: {path}". Decompresses, so it runs off the main thread. `origin` is
// the window's origin, sent as Access-Control-Allow-Origin.
AssetAnswer answer_asset_request(const AssetTable& table, std::string_view address, std::string_view policy,
                                 std::string_view origin);

// Completes a page's policy: fresh nonces for the placeholders in `page` (replaced in place), then the
// digests, in "script-src"; style nonces in "style-src".
std::string complete_policy(std::string_view policy, std::string& page,
                            std::span<const std::string_view> digests);

// The table generated from the built frontend.
const AssetTable& frontend_assets();

}  // namespace velmoran::framework
