// The storage walk on generated data folders whose every size is known, and storage_usage through the
// command layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/local.h"
#include "json/reader.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace velmoran::commands::local {
namespace {

namespace fs = std::filesystem;
using velmoran::testing::TempDir;
using velmoran::testing::TestApp;
using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

// Makes missing parent folders and replaces an existing file. A failed ASSERT leaves only this
// helper, so the calling test goes on.
void write_bytes(const fs::path& path, std::size_t count) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << std::string(count, 'x');
    ASSERT_TRUE(file) << path;
}

// The listing order of `folder` (the order the walk must keep), each name mapped to its expected pair
// through `expected`; a name without an expected pair is a fault of the test itself.
Pairs in_listing_order(const fs::path& folder, const std::map<std::string, Pairs>& expected) {
    Pairs out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto at = expected.find(entry.path().filename().string());
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. The
        // mismatch is reported and the entry skipped.
        EXPECT_NE(at, expected.end()) << entry.path();
        // Inserts a whole list, so the several pairs of "models" land at the place where that one
        // folder was met.
        if (at != expected.end()) out.insert(out.end(), at->second.begin(), at->second.end());
    }
    return out;
}

// The order of a directory iterator is unspecified, so the expected list is built from the folder
// itself. A model missing from `sizes` makes at() throw.
Pairs models_in_listing_order(const fs::path& models, const std::map<std::string, std::uint64_t>& sizes) {
    Pairs out;
    for (const auto& entry : fs::directory_iterator(models)) {
        const std::string name = entry.path().filename().string();
        out.emplace_back("models/" + name, sizes.at(name));
    }
    return out;
}

// Each model is summed over its subfolders, so qwen is 100 + 50 = 150. Other folders give one pair
// for their whole tree: logs is 30 + 12 = 42, and the empty folder in it adds nothing.
TEST(StorageMeasure, GivesEachModelItsOwnPairWhereTheModelsFolderWasMet) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    write_bytes(data / "models" / "qwen" / "qwen.gguf", 100);
    write_bytes(data / "models" / "qwen" / "sub" / "mmproj.gguf", 50);
    write_bytes(data / "models" / "phi" / "phi.gguf", 7);
    write_bytes(data / "logs" / "chat-server.log", 30);
    write_bytes(data / "logs" / "old" / "old.log", 12);
    fs::create_directories(data / "logs" / "empty");
    write_bytes(data / "config.json", 5);

    const Pairs expected = in_listing_order(
        data, {{"models", models_in_listing_order(data / "models", {{"qwen", 150}, {"phi", 7}})},
               {"logs", {{"logs", 42}}},
               {"config.json", {{"config.json", 5}}}});
    // Two models, logs and config.json. This catches an expected list that came out short before
    // it is compared.
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(measure_storage(data), expected);
}

// Anything but a real folder with that exact name is treated like an ordinary entry: a file or
// link gives its own size, and "Models" one sum, 4 + 6 = 10.
TEST(StorageMeasure, ExpandsOnlyAFolderNamedExactlyModels) {
    TempDir dir;
    struct Case {
        std::string name;
        // A plain function pointer is enough, since none of the lambdas below captures anything.
        void (*make)(const fs::path& data);
        Pairs expected;
    };
    const Case cases[] = {
        {"empty models folder",
         [](const fs::path& data) {
             // With no model inside, the folder leaves no pair at all, not one of size 0.
             fs::create_directories(data / "models");
             write_bytes(data / "notes.txt", 3);
         },
         {{"notes.txt", 3}}},
        {"a file named models",
         [](const fs::path& data) { write_bytes(data / "models", 9); },
         {{"models", 9}}},
        {"Models in capitals",
         [](const fs::path& data) {
             write_bytes(data / "Models" / "a.gguf", 4);
             write_bytes(data / "Models" / "b" / "c.gguf", 6);
         },
         {{"Models", 10}}},
        {"a link named models",
         [](const fs::path& data) {
             // The 4000 bytes lie behind the link, so a walk that followed it would give a clearly
             // different number.
             write_bytes(data.parent_path() / "elsewhere" / "model" / "w.gguf", 4000);
             fs::create_directory_symlink("../elsewhere", data / "models");
         },
         {{"models", 12}}},  // the link's own length: "../elsewhere"
        {"a name that is not UTF-8",
         [](const fs::path& data) {
             // 0xff cannot occur in UTF-8, so the name comes out with U+FFFD, the bytes EF BF BD,
             // in its place. The literal is split because the "a" after it would otherwise be read
             // as part of the hex escape.
             write_bytes(data /
                             "\xff"
                             "a.bin",
                         2);
         },
         {{"\xEF\xBF\xBD"
           "a.bin",
           2}}},
    };
    for (const auto& c : cases) {
        // Each case has its own parent folder, so what one puts beside "data" cannot turn up in
        // another.
        const fs::path data = dir.path() / c.name / "data";
        fs::create_directories(data);
        c.make(data);
        EXPECT_EQ(measure_storage(data), c.expected) << c.name;
    }
    // A missing folder gives an empty list, not an error.
    EXPECT_EQ(measure_storage(dir.path() / "no such folder"), Pairs{});
}

TEST(StorageMeasure, CountsALinkByItsOwnLengthAndNeverFollowsIt) {
    TempDir dir;
    const fs::path large = dir.path() / "large";
    // 1 MiB, far more than any path length here, so one followed link would show in the sums.
    write_bytes(large / "weights.gguf", 1 << 20);
    const fs::path data = dir.path() / "data";
    write_bytes(data / "models" / "real" / "m.gguf", 10);
    fs::create_directory_symlink(large, data / "models" / "linked");
    fs::create_directories(data / "cache");
    fs::create_directory_symlink(large, data / "cache" / "large");
    write_bytes(data / "cache" / "page", 20);
    fs::create_symlink("../missing-target", data / "dangling");

    // The link is made with the full path of `large`, and its size is the length of that path in
    // bytes.
    const auto link_length = static_cast<std::uint64_t>(large.native().size());
    // A link inside an ordinary folder is added to its sum, 20 plus the link length. The dangling
    // one counts as well, with the 17 bytes of "../missing-target".
    const Pairs expected = in_listing_order(
        data, {{"models", models_in_listing_order(data / "models", {{"real", 10}, {"linked", link_length}})},
               {"cache", {{"cache", 20 + link_length}}},
               {"dangling", {{"dangling", std::string_view("../missing-target").size()}}}});
    EXPECT_EQ(measure_storage(data), expected);
    // path_size keeps the same rule when the link is its own starting point, and gives 0 for a
    // path that does not exist.
    EXPECT_EQ(path_size(data / "models" / "linked"), link_length);
    EXPECT_EQ(path_size(large), 1u << 20);
    EXPECT_EQ(path_size(dir.path() / "nothing here"), 0u);
}

TEST(StorageMeasure, FollowsTheDataFolderItselfWhenItIsALink) {
    // A user who moved the app's data to another disk leaves a link in its place; what lies behind it
    // is measured by the same rules, and links inside it are still not followed.
    TempDir dir;
    const fs::path moved = dir.path() / "other disk" / "data";
    write_bytes(moved / "models" / "phi" / "phi.gguf", 7);
    write_bytes(moved / "velmoran.db", 40);
    // Points to the folder that contains the data folder, so a walk that followed it would come
    // round to its own start again.
    fs::create_directory_symlink(dir.path() / "other disk", moved / "loop");
    const fs::path data = dir.path() / "data";
    fs::create_directory_symlink(moved, data);

    const auto loop_length = static_cast<std::uint64_t>((dir.path() / "other disk").native().size());
    // Listed from the real folder, as the link leads to the same directory; the names must come
    // out as if there were no link.
    const Pairs expected = in_listing_order(moved, {{"models", {{"models/phi", 7}}},
                                                    {"velmoran.db", {{"velmoran.db", 40}}},
                                                    {"loop", {{"loop", loop_length}}}});
    EXPECT_EQ(measure_storage(data), expected);
}

TEST(StorageMeasure, WalksTreesDeeperThanAThreadsStackWouldHold) {
    TempDir dir;
    fs::path deep = dir.path() / "data" / "deep";
    // 400 nested folders with one file at the bottom; its 17 bytes must come up to the single top
    // entry.
    for (int i = 0; i < 400; ++i)
        deep /= "d";
    write_bytes(deep / "leaf", 17);
    EXPECT_EQ(measure_storage(dir.path() / "data"), (Pairs{{"deep", 17}}));
}

TEST(StorageCommand, AnswersThePairsOfTheAppsDataFolder) {
    TestApp app;
    const fs::path data = app.app().paths().data_dir;
    // Only these entries are checked by size, because the app may keep files of its own in the
    // folder. The names are compared with a fresh listing for the same reason.
    write_bytes(data / "models" / "llama" / "llama.gguf", 11);
    write_bytes(data / "models" / "mistral" / "mistral.gguf", 13);
    write_bytes(data / "logs" / "chat-server.log", 21);

    const std::string reply = app.invoke("storage_usage");
    auto parsed = json::parse(reply);
    ASSERT_TRUE(parsed && parsed->is_array()) << reply;
    std::vector<std::string> names;
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& pair : parsed->as_array()) {
        // Checked before the pair is indexed, so a malformed reply ends the test with its text
        // shown.
        ASSERT_TRUE(pair.is_array() && pair.as_array().size() == 2) << reply;
        names.push_back(pair.as_array()[0].as_string());
        sizes[names.back()] = pair.as_array()[1].as_u64();
    }
    // Every entry of the folder in listing order, "models" replaced by its models.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        if (name != "models") {
            listed.push_back(name);
            continue;
        }
        // Models are appended in the order of their own listing, at the point where "models" was
        // met among the other entries.
        for (const auto& model : fs::directory_iterator(entry.path()))
            listed.push_back("models/" + model.path().filename().string());
    }
    EXPECT_EQ(names, listed);
    EXPECT_EQ(sizes["models/llama"], 11u);
    EXPECT_EQ(sizes["models/mistral"], 13u);
    EXPECT_EQ(sizes["logs"], 21u);
}

}  // namespace
}  // namespace velmoran::commands::local
