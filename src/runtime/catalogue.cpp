/*
 * Parses the engine catalogue text into two tables of rows and turns an archive name into a mirror
 * URL with a digest. Names pass from resolve_assets to release_url, which needs a row with a
 * digest in the release table and another in the mirror table, both under kLlamaTag. The lookups
 * take the catalogue and mirror base as arguments, so they work the same on the built-in table and
 * on one parsed elsewhere. The name and build number checks stand apart and read no table.
 */
#include "runtime/catalogue.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "log/log.h"

namespace velmoran::runtime {

// The table file's text and the mirror's base address, both fixed when the program is built.
extern const char* const kBuiltInCatalogueText;

namespace {

constexpr std::array<std::string_view, 5> kBackends = {"cpu", "metal", "vulkan", "cuda-12", "cuda-13"};

// Tried in this order; the first two carry the build tag.
constexpr std::array<std::string_view, 3> kAssetPrefixes = {"llama-b12110-bin-", "cudart-llama-b12110-bin-",
                                                            "cudart-llama-bin-"};
constexpr std::array<std::string_view, 2> kAssetSuffixes = {".zip", ".tar.gz"};

// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kDigestLength = 64;

// Spelled-out ranges keep the answer independent of the locale and well defined for negative char
// values, which std::isalnum is not.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digest(std::string_view text) {
    return text.size() == kDigestLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The fields are views into the line, so they last only as long as the text behind it.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            ++end;
        // Trailing blanks leave end equal to at, so they add no empty field and don't upset the
        // count of four.
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// Compares tag and name exactly, case included. The pointer leads into the vector, so adding rows
// can invalidate it; null means no such row.
const CatalogueRow* find_row(const std::vector<CatalogueRow>& rows, std::string_view tag,
                             std::string_view name) {
    for (const auto& row : rows)
        if (row.tag == tag && row.name == name) return &row;
    return nullptr;
}

}  // namespace

// "b12110" gives 12110 and "b007" gives 7. A lone "b" is too short, and "b4294967296" is refused
// because from_chars reports that it overflows 32 bits.
std::optional<std::uint32_t> llama_build_number(std::string_view name) {
    if (name.size() < 2 || name.front() != 'b') return std::nullopt;
    std::string_view digits = name.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_known_backend(std::string_view backend) {
    return std::find(kBackends.begin(), kBackends.end(), backend) != kBackends.end();
}

bool is_valid_asset_name(std::string_view name) {
    auto prefix = std::find_if(kAssetPrefixes.begin(), kAssetPrefixes.end(),
                               [&](std::string_view p) { return name.starts_with(p); });
    if (prefix == kAssetPrefixes.end()) return false;
    // The suffix is sought only in what follows the prefix, so the two can't share characters.
    // "llama-b12110-bin-x64.zip" leaves "x64.zip" and then the middle "x64";
    // "llama-b12110-bin-.zip" leaves an empty middle and is refused.
    std::string_view rest = name.substr(prefix->size());
    auto suffix = std::find_if(kAssetSuffixes.begin(), kAssetSuffixes.end(),
                               [&](std::string_view s) { return rest.ends_with(s); });
    if (suffix == kAssetSuffixes.end()) return false;
    std::string_view middle = rest.substr(0, rest.size() - suffix->size());
    if (middle.empty()) return false;
    if (!std::all_of(middle.begin(), middle.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }))
        return false;
    return middle.find("..") == std::string_view::npos;
}

Result<Catalogue> Catalogue::parse(std::string_view text) {
    Catalogue catalogue;
    std::size_t line_number = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so a refusal gives the line's real
        // position in the text.
        ++line_number;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line feed. Without this case npos + 1 would wrap to 0 and the
        // same line would be read forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // split_blanks cuts only at spaces and tabs, so a carriage return would stay attached to
        // the digest and get it refused.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        auto fields = split_blanks(line);
        if (fields.empty() || fields.front().starts_with('#')) continue;
        // "#" counts only at the start of a line, so a remark after the digest makes extra fields
        // and is refused.
        if (fields.size() != 4)
            return fail("line {}: expected a table, a tag, a name and a digest", line_number);
        std::vector<CatalogueRow>* table = nullptr;
        if (fields[0] == "release")
            table = &catalogue.release;
        else if (fields[0] == "mirror")
            table = &catalogue.mirror;
        else
            return fail("line {}: unknown table {}", line_number, fields[0]);
        std::string_view digest = fields[3] == "-" ? std::string_view() : fields[3];
        if (!digest.empty() && !is_digest(digest))
            return fail("line {}: the digest is not 64 lower-case hex digits", line_number);
        // Only the row's own table is searched: the same tag and name may stand in both, and
        // release_url depends on that.
        if (find_row(*table, fields[1], fields[2]))
            return fail("line {}: {} {} is listed twice", line_number, fields[1], fields[2]);
        table->push_back({std::string(fields[1]), std::string(fields[2]), std::string(digest)});
    }
    return catalogue;
}

const Catalogue& Catalogue::built_in() {
    // Parsed once, on the first call; the reference stays good until the program exits. After a
    // failed parse the table stays empty, so release_url refuses every name.
    static const Catalogue table = [] {
        auto parsed = parse(kBuiltInCatalogueText);
        if (parsed) return std::move(*parsed);
        // A test reads the same table, so this only happens to a build that skipped its tests.
        log::error("velmoran_lib::runtime", "the built-in engine catalogue is unreadable: {}",
                   parsed.error().message);
        return Catalogue{};
    }();
    return table;
}

std::string_view built_in_mirror_base() {
    return VELMORAN_ENGINE_MIRROR;
}

std::optional<std::string> engine_asset(const Catalogue& catalogue, std::string_view name) {
    const CatalogueRow* row = find_row(catalogue.release, kLlamaTag, name);
    if (!row || row->sha256.empty()) return std::nullopt;
    return row->sha256;
}

std::optional<MirrorAsset> windows_asset_url(const Catalogue& catalogue, std::string_view mirror_base,
                                             std::string_view tag, std::string_view name) {
    const CatalogueRow* row = find_row(catalogue.mirror, tag, name);
    // A row whose digest is not filled in could never pass the check, so it serves nothing.
    if (!row || row->sha256.empty()) return std::nullopt;
    // The base must come without a trailing slash, since one is added here.
    return MirrorAsset{fmt::format("{}/{}/{}", mirror_base, tag, name), row->sha256};
}

Result<ResolvedAsset> release_url(const Catalogue& catalogue, std::string_view mirror_base,
                                  std::string_view name) {
    // The release row only decides whether the name is recognised. Its digest is dropped, and the
    // URL and digest returned both come from the mirror row.
    auto mirrored = engine_asset(catalogue, name) ? windows_asset_url(catalogue, mirror_base, kLlamaTag, name)
                                                  : std::nullopt;
    if (!mirrored) return fail("The chat engine file {} isn't one this version knows; update the app.", name);
    return ResolvedAsset{std::move(mirrored->url), std::move(mirrored->sha256), std::string(name)};
}

Result<std::vector<ResolvedAsset>> resolve_assets(const Catalogue& catalogue, std::string_view mirror_base,
                                                  const std::vector<std::string>& names) {
    std::vector<ResolvedAsset> resolved;
    // Results keep the order of the names, so the same index matches in both lists; an empty list
    // succeeds with an empty result.
    resolved.reserve(names.size());
    for (const auto& name : names)
        resolved.push_back(TRY(release_url(catalogue, mirror_base, name)));
    return resolved;
}

}  // namespace velmoran::runtime
