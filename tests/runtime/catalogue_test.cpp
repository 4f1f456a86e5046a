// Which engine archives this version knows, where they come from, and the rules for names.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "runtime/catalogue.h"
#include "runtime/imagegen_build.h"

namespace velmoran::runtime {
namespace {

// The base has no slash at its end; the resolver adds "/<tag>/<name>" to it.
constexpr std::string_view kBase = "https://mirror.example/engines";
// Two different digests of valid length, one for each table, so that a test can tell from the
// result which table it was read from.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Builds a table in which names differ in which digests are filled in; "-" stands for one that is
// not. The text also mixes in a comment, a blank line, repeated spaces and a CRLF ending, so the
// parser has to accept all of these before any other test can pass.
Catalogue sample() {
    auto parsed =
        Catalogue::parse(fmt::format("# comment\n"
                                     "release b12110 llama-b12110-bin-win-cpu-x64.zip {0}\n"
                                     "mirror  b12110 llama-b12110-bin-win-cpu-x64.zip {1}\r\n"
                                     "\n"
                                     "release b12110 llama-b12110-bin-ubuntu-x64.tar.gz {0}\n"
                                     "mirror  b12110 llama-b12110-bin-ubuntu-x64.tar.gz -\n"
                                     "release b12110 llama-b12110-bin-ubuntu-vulkan-x64.tar.gz -\n"
                                     "mirror  b12110 llama-b12110-bin-ubuntu-vulkan-x64.tar.gz {1}\n"
                                     "mirror  master-945-a1ded76 sd-master-a1ded76-bin-win-cpu-x64.zip {1}\n",
                                     kDigestA, kDigestB));
    EXPECT_TRUE(parsed) << parsed.error().message;
    // EXPECT does not stop the test, so a failed parse hands back an empty catalogue instead of
    // reading a value that is not there.
    return parsed ? *parsed : Catalogue{};
}

TEST(RuntimeCatalogue, ResolvesOnlyNamesBothTablesPin) {
    const Catalogue catalogue = sample();
    // A name resolves only if the release table and the mirror table both carry a digest for it.
    // The digest handed on is the mirror's, since that is the file the download will be compared
    // with.
    auto resolved = release_url(catalogue, kBase, "llama-b12110-bin-win-cpu-x64.zip");
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->url, "https://mirror.example/engines/b12110/llama-b12110-bin-win-cpu-x64.zip");
    EXPECT_EQ(resolved->sha256, kDigestB);  // the mirror's file, not the published one
    EXPECT_EQ(resolved->name, "llama-b12110-bin-win-cpu-x64.zip");

    // Each of these lacks at least one of the two digests. They are refused with one and the same
    // sentence, so the user's message does not tell which table was at fault.
    const std::string_view unknown[] = {
        "llama-b12110-bin-ubuntu-x64.tar.gz",         // the mirror's digest is not filled in
        "llama-b12110-bin-ubuntu-vulkan-x64.tar.gz",  // the published digest is not filled in
        "llama-b12110-bin-macos-arm64.tar.gz",        // in neither table
        "sd-master-a1ded76-bin-win-cpu-x64.zip",      // the mirror serves it, but it is no llama.cpp archive
    };
    for (auto name : unknown)
        EXPECT_EQ(release_url(catalogue, kBase, name).error().message,
                  fmt::format("The chat engine file {} isn't one this version knows; update the app.", name))
            << name;
}

TEST(RuntimeCatalogue, MirrorTableIsKeyedByTagAndName) {
    const Catalogue catalogue = sample();
    // This lookup reads the mirror table alone: the image engine's archive has no release row in
    // the sample and still resolves.
    auto image =
        windows_asset_url(catalogue, kBase, "master-945-a1ded76", "sd-master-a1ded76-bin-win-cpu-x64.zip");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->url,
              "https://mirror.example/engines/master-945-a1ded76/sd-master-a1ded76-bin-win-cpu-x64.zip");
    EXPECT_EQ(image->sha256, kDigestB);
    // The same name under another tag is not found, so both parts of the key have to match.
    EXPECT_FALSE(windows_asset_url(catalogue, kBase, "b12110", "sd-master-a1ded76-bin-win-cpu-x64.zip"));
    // engine_asset answers from the release table, hence digest A where release_url gives B for
    // the same name. A row whose digest is "-" gives nothing, as if it were not listed.
    EXPECT_EQ(engine_asset(catalogue, "llama-b12110-bin-win-cpu-x64.zip"), kDigestA);
    EXPECT_EQ(engine_asset(catalogue, "llama-b12110-bin-ubuntu-vulkan-x64.tar.gz"), std::nullopt);
}

TEST(RuntimeCatalogue, ResolvesInOrderAndStopsAtTheFirstUnknown) {
    const Catalogue catalogue = sample();
    // A name asked for twice is resolved twice; the list is not reduced to distinct names.
    auto both = resolve_assets(catalogue, kBase,
                               {"llama-b12110-bin-win-cpu-x64.zip", "llama-b12110-bin-win-cpu-x64.zip"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 2u);
    // The second and the third name are both unknown, and the message names the second. Resolving
    // goes in the order given and ends at the first refusal, without a partial list.
    auto refused = resolve_assets(catalogue, kBase,
                                  {"llama-b12110-bin-win-cpu-x64.zip", "llama-b12110-bin-macos-x64.tar.gz",
                                   "llama-b12110-bin-ubuntu-x64.tar.gz"});
    EXPECT_EQ(refused.error().message,
              "The chat engine file llama-b12110-bin-macos-x64.tar.gz isn't one this version knows; update "
              "the app.");
}

TEST(RuntimeCatalogue, RefusesMalformedTables) {
    struct Case {
        std::string_view name, text, error;
    };
    const Case cases[] = {
        {"three fields", "release b12110 x.zip\n", "line 1: expected a table, a tag, a name and a digest"},
        {"unknown table", "# c\nmirrors b12110 x.zip -\n", "line 2: unknown table mirrors"},
        {"upper-case digest", "mirror b12110 x.zip ABCDEF\n",
         "line 1: the digest is not 64 lower-case hex digits"},
        {"twice", "mirror b12110 x.zip -\nmirror b12110 x.zip -\n", "line 2: b12110 x.zip is listed twice"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Catalogue::parse(c.text).error().message, c.error) << c.name;
}

TEST(RuntimeCatalogue, BuiltInTableKnowsTheReleasesButPinsNothingYet) {
    // The file read here is the one compiled into the program.
    std::ifstream file(VELMORAN_SOURCE_DIR "/src/runtime/catalogue.tsv");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(Catalogue::parse(text));

    const Catalogue& built_in = Catalogue::built_in();
    // These counts and the first and last names follow catalogue.tsv. Adding, removing or
    // reordering rows there means changing them here as well.
    ASSERT_EQ(built_in.release.size(), 19u);
    EXPECT_EQ(built_in.release.front().name, "llama-b12110-bin-win-cpu-x64.zip");
    EXPECT_EQ(built_in.release.back().name, "cudart-llama-b12110-bin-ubuntu-cuda-13.4-arm64.tar.gz");
    ASSERT_EQ(built_in.mirror.size(), 10u);
    std::size_t image_rows = 0;
    for (const auto& row : built_in.mirror) {
        // The mirror table serves two engines, told apart by tag. Image engine rows are looked up
        // by tag and name; the others must follow the chat engine's naming rules.
        if (row.tag == imagegen::kImageEngineTag) {
            ++image_rows;
            EXPECT_TRUE(row.sha256.empty()) << row.name;
            // The row is present, yet without a digest the lookup gives no address, so nothing can
            // be downloaded that could not be compared afterwards.
            EXPECT_FALSE(windows_asset_url(built_in, built_in_mirror_base(), row.tag, row.name)) << row.name;
            continue;
        }
        EXPECT_TRUE(row.name.find("-ubuntu-") != std::string::npos) << row.name;
        EXPECT_TRUE(row.name.find("x64") != std::string::npos) << row.name;
        // A valid name is not enough: these pass the naming rules and are still refused below,
        // because the rules and the digests are separate conditions.
        EXPECT_TRUE(is_valid_asset_name(row.name)) << row.name;
        EXPECT_EQ(
            release_url(built_in, built_in_mirror_base(), row.name).error().message,
            fmt::format("The chat engine file {} isn't one this version knows; update the app.", row.name));
    }
    // Of the ten mirror rows four are the image engine's, which leaves six that went through the
    // chat engine checks above.
    EXPECT_EQ(image_rows, 4u);
}

TEST(RuntimeCatalogue, AssetNameRules) {
    // The middle part may hold letters of either case, digits, dots and hyphens. The fourth name
    // shows that a cudart archive may also come without a build number.
    const std::string_view accepted[] = {
        "llama-b12110-bin-win-cpu-x64.zip",
        "llama-b12110-bin-ubuntu-x64.tar.gz",
        "cudart-llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz",
        "cudart-llama-bin-win-cuda-12.4-x64.zip",
        "llama-b12110-bin-a.b-C9.zip",
    };
    for (auto name : accepted)
        EXPECT_TRUE(is_valid_asset_name(name)) << name;
    // Most of these keep a correct beginning and ending, so that the middle part alone decides.
    // Two dots in a row are refused even without a slash, and so are bytes outside ASCII.
    const std::string_view refused[] = {
        "llama-b12110-bin-.zip",                // empty middle
        "llama-b12110-bin-x..y.zip",            // ".." in the middle
        "llama-b12110-bin-win_cpu.zip",         // "_"
        "llama-b12111-bin-win-cpu-x64.zip",     // another build
        "llama-b12110-bin-win-cpu-x64.tar",     // neither suffix
        "llama-b12110-bin-win-cpu-x64.tar.xz",  // neither suffix
        "sd-master-a1ded76-bin-win-cpu-x64.zip",
        "llama-b12110-bin-../x.zip",
        "llama-b12110-bin-caf\xc3\xa9.zip",
        "",
    };
    for (auto name : refused)
        EXPECT_FALSE(is_valid_asset_name(name)) << name;
}

TEST(RuntimeCatalogue, BackendsAndBuildNumbers) {
    // Backends are compared exactly: capitals, a trailing space or a bare "cuda" do not match.
    for (auto backend : {"cpu", "metal", "vulkan", "cuda-12", "cuda-13"})
        EXPECT_TRUE(is_known_backend(backend)) << backend;
    for (auto backend : {"CPU", "cuda", "cuda-12 ", "", "mlx"})
        EXPECT_FALSE(is_known_backend(backend)) << backend;

    EXPECT_EQ(llama_build_number("b12110"), 12110u);
    EXPECT_EQ(llama_build_number("b0"), 0u);
    // The largest value that fits 32 bits is accepted. One more, 4294967296 in the list below,
    // must give no result rather than wrap round to 0 and pass for a very old build.
    EXPECT_EQ(llama_build_number("b4294967295"), 4294967295u);
    for (auto name : {"b", "b4294967296", "b12x", "bfoo", "B12", "b-1", "b+1", "b 1", "sd-master-945-a"})
        EXPECT_EQ(llama_build_number(name), std::nullopt) << name;
}

}  // namespace
}  // namespace velmoran::runtime
