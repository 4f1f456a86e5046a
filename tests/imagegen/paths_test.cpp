// The image engine's folders and its three path rules, on folders made for each case.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imagegen/engine.h"
#include "runtime/runtime.h"
#include "runtime/support.h"

namespace velmoran::imagegen {
namespace {

namespace fs = std::filesystem;
using runtime::test::TempDir;
using runtime::test::write_file;

// Members are destroyed in reverse order: the engine goes before the runtime it was built on, and
// the temporary folder goes last, when nothing uses it.
struct Engine {
    TempDir data;
    std::shared_ptr<runtime::Runtime> runtime;
    std::unique_ptr<ImageEngine> engine;

    Engine() {
        runtime = *runtime::Runtime::create(data.path(), runtime::Options{});
        engine = std::make_unique<ImageEngine>(data.path(), *runtime);
    }
    // Forms the folder of a backend by plain joining, without a check of the name, so that the
    // tests can also put files where a refused name would lead.
    fs::path backend(std::string_view name) const { return engine->engine_dir() / std::string(name); }
};

constexpr std::string_view kId = "0123456789abcdef01234567";

TEST(ImageEngineState, FormsItsFoldersAndMakesNone) {
    Engine e;
    EXPECT_EQ(e.engine->engine_dir(), e.data / "runtime" / "sd-master-945-a1ded76");
    EXPECT_EQ(e.engine->images_dir(), e.data / "images");
    EXPECT_EQ(e.engine->videos_dir(), e.data / "videos");
    EXPECT_EQ(e.engine->log_path(), e.data / "logs" / "image-server.log");
    // Creating the runtime and the engine and asking for four paths must leave the data folder as
    // empty as it was.
    EXPECT_TRUE(fs::is_empty(e.data.path()));
}

TEST(ImageEngineState, PictureAndVideoIds) {
    Engine e;
    const std::string upper = "0123456789ABCDEF01234567";
    write_file(e.engine->images_dir() / fmt::format("{}.png", kId), "png");
    // The same digits as kId in capitals, as a file of its own. Only the picture is made, so the
    // video lookup of this id finds nothing.
    write_file(e.engine->images_dir() / fmt::format("{}.png", upper), "png");
    write_file(e.engine->videos_dir() / fmt::format("{}.webm", kId), "webm");
    // 22 digits and a two-byte character: 24 bytes, but not 24 digits.
    const std::string two_byte = "0123456789abcdef012345\xc3\xa9";
    write_file(e.engine->images_dir() / fmt::format("{}.png", two_byte), "png");
    const std::string folder_id = "fedcba9876543210fedcba98";
    // A folder with a picture's name, under an id of the right form: only the check for a regular
    // file can refuse it.
    fs::create_directories(e.engine->images_dir() / fmt::format("{}.png", folder_id));
    const std::string linked = "aaaaaaaaaaaaaaaaaaaaaaaa";
    fs::create_symlink(e.engine->images_dir() / fmt::format("{}.png", kId),
                       e.engine->images_dir() / fmt::format("{}.png", linked));

    struct Case {
        std::string_view name;
        std::string id;
        bool found;
    };
    // The rows cover both the form of an id, 24 hexadecimal digits, and what lies on disk. The
    // path row is refused by its form, so such a text doesn't get to name a file outside the
    // pictures' folder.
    const Case cases[] = {
        {"lower case", std::string(kId), true},
        {"upper case, looked up as given", upper, true},
        {"23 digits", std::string(kId.substr(0, 23)), false},
        {"25 digits", std::string(kId) + "0", false},
        {"a two-byte character", two_byte, false},
        {"a folder of that name", folder_id, false},
        {"a link to a picture", linked, true},
        {"no file", "bbbbbbbbbbbbbbbbbbbbbbbb", false},
        {"a letter past f", "0123456789abcdef0123456g", false},
        {"a path", "../../../../../etc/passwd", false},
    };
    for (const auto& c : cases) {
        auto found = picture_path(*e.engine, c.id);
        ASSERT_EQ(found.has_value(), c.found) << c.name;
        if (found) {
            // The path keeps the id's letters as given. A lookup that made them small would return
            // the other picture's path in the upper-case row.
            EXPECT_EQ(*found, e.engine->images_dir() / (c.id + ".png")) << c.name;
        }
    }
    EXPECT_EQ(video_path(*e.engine, kId), e.engine->videos_dir() / fmt::format("{}.webm", kId));
    EXPECT_EQ(video_path(*e.engine, upper), std::nullopt);  // only the picture has that id
    // Without its first character the id has 23 digits.
    EXPECT_EQ(video_path(*e.engine, kId.substr(1)), std::nullopt);
}

TEST(ImageEngineState, ServerProgramNeedsTheMarkerAndABackend) {
    Engine e;
    struct Case {
        std::string_view name;
        std::string_view backend;
        std::vector<std::string_view> files;  // below the backend folder
        // The program's path below the backend folder, or nothing when the search must come back
        // empty.
        std::optional<std::string_view> found;
    };
    // The search goes down three folders and no further: a/b/c/sd-server is found,
    // a/b/c/d/sd-server is not. The last row lists the sub-folder's file first, so the order of
    // creation can't be what makes the direct one win.
    const Case cases[] = {
        {"direct", "cpu", {"ready-signed", "sd-server"}, "sd-server"},
        {"three folders down", "vulkan", {"ready-signed", "a/b/c/sd-server"}, "a/b/c/sd-server"},
        {"four folders down", "cuda-12", {"ready-signed", "a/b/c/d/sd-server"}, std::nullopt},
        {"direct wins over a sub-folder",
         "cuda-13",
         {"ready-signed", "a/sd-server", "sd-server"},
         "sd-server"},
    };
    for (const auto& c : cases) {
        for (auto file : c.files)
            write_file(e.backend(c.backend) / file, "");
        auto found = engine_server_path(*e.engine, c.backend);
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(*found, e.backend(c.backend) / *c.found) << c.name;
        }
        fs::remove_all(e.backend(c.backend));
    }

    // Each row spoils one thing that an install needs: the marker, the program, the marker being a
    // file, or the program's exact name.
    const std::pair<std::string_view, std::vector<std::string_view>> refused[] = {
        {"cpu", {"sd-server"}},                      // no marker: an install that broke off
        {"cpu", {"ready-signed"}},                   // marker, no program
        {"cpu", {"ready-signed/x", "sd-server"}},    // a folder named like the marker
        {"cpu", {"ready-signed", "sd-server.exe"}},  // the other platform's name
        {"cpu", {"ready-signed", "SD-SERVER"}},
    };
    for (const auto& [backend, files] : refused) {
        for (auto file : files)
            write_file(e.backend(backend) / file, "");
        EXPECT_EQ(engine_server_path(*e.engine, backend), std::nullopt)
            << files.front() << " " << files.back();
        // Every row uses the same backend, so a file left over from one could supply what the next
        // is meant to lack.
        fs::remove_all(e.backend(backend));
    }

    // A folder named like the program is no program, and a text outside the four names no backend.
    write_file(e.backend("cpu") / "ready-signed", "");
    // The folder stands where the program is looked for first. It must be passed over and the
    // search go on to x/sd-server, not end there.
    fs::create_directories(e.backend("cpu") / "sd-server");
    write_file(e.backend("cpu") / "x" / "sd-server", "");
    EXPECT_EQ(engine_server_path(*e.engine, "cpu"), e.backend("cpu") / "x" / "sd-server");
    fs::remove_all(e.backend("cpu"));
    // Marker and program are both written for each text, so only the name can be the reason for
    // the refusal. The empty text and "cpu/.." lead to the engine's own folder, and the last one
    // leads back to the real cpu folder by a detour.
    for (std::string_view other : {"CPU", "cuda12", "cuda", "", "cpu/..", "../sd-master-945-a1ded76/cpu"}) {
        write_file(e.backend(other) / "ready-signed", "");
        write_file(e.backend(other) / "sd-server", "");
        EXPECT_EQ(engine_server_path(*e.engine, other), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace velmoran::imagegen
