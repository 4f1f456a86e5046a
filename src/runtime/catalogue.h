// catalogue.h: which engine builds this version installs. The build tag, the backends, the
// rules an asset name must pass, and the catalogue: the release archives we recognise, with their
// public digests, and what the engine mirror serves, with the digests of the mirror's files.
//
// The catalogue is a table file compiled into the program (src/runtime/catalogue.tsv); its reader also
// reads a test's table, so tests install archives of their own from their own mirror.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::runtime {

// The llama.cpp build this version uses, and its number.
inline constexpr std::string_view kLlamaTag = "b12110";
inline constexpr std::uint32_t kLlamaBuild = 12110;

// A llama.cpp build folder's number: "b" and decimal digits that fit 32 bits, nothing else.
std::optional<std::uint32_t> llama_build_number(std::string_view name);

// Exactly one of "cpu", "metal", "vulkan", "cuda-12", "cuda-13".
bool is_known_backend(std::string_view backend);

// A release archive's file name: a known prefix, a middle of ASCII letters, digits, "." and "-"
// without "..", and ".zip" or ".tar.gz".
bool is_valid_asset_name(std::string_view name);

struct CatalogueRow {
    std::string tag;
    std::string name;
    std::string sha256;  // 64 lower-case hex digits; empty until a release fills it in
};

struct Catalogue {
    // The release archives of the llama.cpp build, each with the digest its project publishes.
    std::vector<CatalogueRow> release;
    // What the engine mirror serves under <base>/<tag>/<name>, each with the digest of the mirror's file
    // (which need not be the same file as the public one).
    std::vector<CatalogueRow> mirror;

    // Reads a table: one row per line, "release" or "mirror", the tag, the name and the digest ("-" for
    // none), separated by blanks; "#" starts a comment line. Refusals name the line.
    static Result<Catalogue> parse(std::string_view text);
    // The table compiled into the program.
    static const Catalogue& built_in();
};

// The mirror base compiled into the program.
std::string_view built_in_mirror_base();

// The public digest of a recognised release archive; none for a name not in the table, or one whose
// digest is not filled in.
std::optional<std::string> engine_asset(const Catalogue& catalogue, std::string_view name);

struct MirrorAsset {
    std::string url;
    std::string sha256;
};

// Where the mirror serves a row of its table, and the digest of that file. (Named after the first
// platform the mirror served; every platform's rows live in it.)
std::optional<MirrorAsset> windows_asset_url(const Catalogue& catalogue, std::string_view mirror_base,
                                             std::string_view tag, std::string_view name);

// What an install downloads for one name.
struct ResolvedAsset {
    std::string url;
    std::string sha256;  // the mirror's digest
    std::string name;
};

// A name both tables know (with digests) resolves; any other fails with "The chat engine file {name}
// isn't one this version knows; update the app."
Result<ResolvedAsset> release_url(const Catalogue& catalogue, std::string_view mirror_base,
                                  std::string_view name);
// Every name in order, or the refusal of the first unknown one.
Result<std::vector<ResolvedAsset>> resolve_assets(const Catalogue& catalogue, std::string_view mirror_base,
                                                  const std::vector<std::string>& names);

}  // namespace velmoran::runtime
