// Chat file deletion: which ids are removed, in which order, and that nothing stops it; then the command
// itself on the whole core, with the image engine's folders and the pending imports of the data workspace.
#include "commands/chat_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "commands/attachments.h"
#include "framework/clock.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace velmoran::commands::chat_files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// All three have the stored form of 24 hex digits. kB holds upper-case letters, to show that an id
// is not changed to lower case on its way to a path.
constexpr std::string_view kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kB = "0123456789ABCDEF01234567";
constexpr std::string_view kC = "cccccccccccccccccccccccc";

// The defaulted comparison covers both path and flag, so comparing two lists checks the order of
// removals and whether each was for a folder.
struct Removal {
    fs::path path;
    bool folder;
    bool operator==(const Removal&) const = default;
};

// Stores whose lookups answer from a table and whose remover records each call and fails on demand.
struct Fake {
    // The tests that use this fake create no files under root; it just gives the expected paths a
    // common start.
    TempDir root;
    // std::less<> lets the lookups search with a string_view without building a string first.
    std::map<std::string, fs::path, std::less<>> pictures, videos;
    std::vector<Removal> removed;
    std::vector<fs::path> in_use_asked;
    fs::path busy;   // a folder in use, or empty
    fs::path fails;  // a path whose removal fails, or empty

    // The lambdas hold this, so the fake must stay where it is and outlive the stores it hands
    // out.
    ChatFileStores stores() {
        ChatFileStores s;
        s.picture_path = [this](std::string_view id) -> std::optional<fs::path> {
            auto at = pictures.find(id);
            if (at == pictures.end()) return std::nullopt;
            return at->second;
        };
        s.video_path = [this](std::string_view id) -> std::optional<fs::path> {
            auto at = videos.find(id);
            if (at == videos.end()) return std::nullopt;
            return at->second;
        };
        s.documents = root / "documents";
        s.attachments = root / "attachments";
        s.in_use = [this](const fs::path& folder) {
            // The question is noted before it is answered, so a test can see which folders were
            // asked about even when none is busy. With busy left empty, no folder matches it.
            in_use_asked.push_back(folder);
            return folder == busy;
        };
        s.remove = [this](const fs::path& path, bool folder) {
            // The call is recorded before its result is decided, so a removal that fails still
            // appears in the list.
            removed.push_back({path, folder});
            return path != fails;
        };
        return s;
    }
};

TEST(ChatFilesDelete, RemovesEachKindInOrderAndSkipsIdsOfAnotherForm) {
    Fake f;
    f.pictures.emplace(std::string(kA), f.root / "images" / "a.png");
    f.videos.emplace(std::string(kC), f.root / "videos" / "c.webm");
    ChatFiles files;
    files.attachments = {std::string(kA), "../x"};
    // Three of these four ids are of the wrong form: a climbing path, one of 23 characters and one
    // of 25. kB alone may lead to a removal.
    files.documents = {"../x", std::string(kB), std::string(kA).substr(1), std::string(kA) + "0"};
    // kA is well formed, but the video table has no entry for it, so the lookup gives nullopt and
    // nothing is removed.
    files.videos = {std::string(kC), std::string(kA)};
    files.images = {"missing", std::string(kA)};
    delete_chat_files(files, f.stores());
    // Pictures and videos are single files found by lookup, hence false. Documents and attachments
    // are folders named by the id, hence true.
    const std::vector<Removal> expected{
        {f.root / "images" / "a.png", false},
        {f.root / "videos" / "c.webm", false},
        // The upper-case id is used as given.
        {f.root / "documents" / std::string(kB), true},
        {f.root / "attachments" / std::string(kA), true},
    };
    EXPECT_EQ(f.removed, expected);
    // Just the two folders are asked about: pictures and videos go without the question of use.
    EXPECT_EQ(f.in_use_asked, (std::vector<fs::path>{f.root / "documents" / std::string(kB),
                                                     f.root / "attachments" / std::string(kA)}));
}

TEST(ChatFilesDelete, SparesFoldersInUseAndGoesOnAfterAFailedRemoval) {
    Fake f;
    ChatFiles files;
    files.documents = {std::string(kA), std::string(kC)};
    files.attachments = {std::string(kA), std::string(kB)};
    // documents/kA has the same id but is not busy, so this also shows that use is judged by the
    // whole folder and not by the id.
    f.busy = f.root / "attachments" / std::string(kA);
    // The first removal fails (a file held open elsewhere); the rest still follow.
    f.fails = f.root / "documents" / std::string(kA);
    delete_chat_files(files, f.stores());
    // The failed documents/kA is listed because the attempt was made; attachments/kA is absent
    // because the remover was not called for it.
    EXPECT_EQ(f.removed, (std::vector<Removal>{{f.root / "documents" / std::string(kA), true},
                                               {f.root / "documents" / std::string(kC), true},
                                               {f.root / "attachments" / std::string(kB), true}}));
}

TEST(ChatFilesDelete, TheRealRemoverTakesFoldersWithoutFollowingLinksAndIgnoresFailures) {
    TempDir root;
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "kept";
    const fs::path doc = root / "documents" / std::string(kA);
    fs::create_directories(doc / "inner");
    std::ofstream(doc / "q.pdf") << "x";
    // A remover that followed this link would empty the outside folder; keep.txt is there to show
    // that it did not.
    fs::create_directory_symlink(outside, doc / "inner" / "link");
    const fs::path picture = root / "images" / (std::string(kC) + ".png");
    fs::create_directories(picture.parent_path());
    std::ofstream(picture) << "png";

    ChatFiles files;
    files.images = {std::string(kC), std::string(kC)};     // the second removal finds nothing and is ignored
    files.documents = {std::string(kB), std::string(kA)};  // kB has no folder
    // remove is not set, so the default remover is what runs here, on real files. video_path and
    // in_use keep their defaults as well, and the list of videos stays empty.
    ChatFileStores stores;
    // Both image ids lead to the same file, which is how the second removal comes to find it
    // already gone.
    stores.picture_path = [&](std::string_view) -> std::optional<fs::path> { return picture; };
    stores.documents = root / "documents";
    stores.attachments = root / "attachments";
    delete_chat_files(files, stores);
    EXPECT_FALSE(fs::exists(picture));
    // kB comes before kA in the list and has no folder, so this also shows that a missing folder
    // does not end the loop.
    EXPECT_FALSE(fs::exists(doc));
    // Only the folder of the id goes, not the one that holds the others.
    EXPECT_TRUE(fs::exists(root / "documents"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(ChatFilesRecord, EveryKeyIsDefaultedAndNullIsRefused) {
    struct Case {
        std::string_view name, text;
        std::size_t images, videos, documents, attachments;
    };
    // The array form is read by position: images, videos, documents, attachments, so its lists
    // count 1, 2, 0 and 1. In the second case "pictures" is not a known key and is skipped,
    // leaving images at 0.
    const Case cases[] = {
        {"empty object", "{}", 0, 0, 0, 0},
        {"other keys", R"({"pictures":["x"],"documents":["d"]})", 0, 0, 1, 0},
        {"array form", R"([["i"],["v","w"],[],["a"]])", 1, 2, 0, 1},
    };
    for (const auto& c : cases) {
        auto files = json::from_text<ChatFiles>(c.text);
        // The streamed part is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(files) << c.name << ": " << files.error().message;
        EXPECT_EQ(files->images.size(), c.images) << c.name;
        EXPECT_EQ(files->videos.size(), c.videos) << c.name;
        EXPECT_EQ(files->documents.size(), c.documents) << c.name;
        EXPECT_EQ(files->attachments.size(), c.attachments) << c.name;
    }
    auto null_list = json::from_text<ChatFiles>(R"({"images":null})");
    ASSERT_FALSE(null_list);
    // Column 14 is the last letter of null: the brace is column 1, the key with its quotes 2 to 9,
    // the colon 10 and null 11 to 14.
    EXPECT_EQ(null_list.error().message, "invalid type: null, expected a sequence at line 1 column 14");
    auto wrong = json::from_text<ChatFiles>("5");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("struct ChatFiles"), std::string::npos) << wrong.error().message;
}

// ---- the command --------------------------------------------------------------------------------------

using testing::TestApp;

// The text goes in as JSON and not as a string, so a caller can send an object, null or a broken
// shape.
std::string files_arg(std::string_view files_json) {
    return R"({"files":)" + std::string(files_json) + "}";
}

void write_file(const fs::path& path, std::string_view bytes) {
    // Most paths here lie in folders the app has not made yet, so the parents are created first.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ChatFilesDeleteCommand, RemovesPicturesVideosDocumentsAndCopiesInTheAppsFolders) {
    TestApp t;
    const fs::path data = t.app().paths().data_dir;
    TempDir outside;
    write_file(outside / "mine.png", "not the app's");
    const std::string upper = "0123456789ABCDEF01234567";
    write_file(data / "images" / (std::string(kA) + ".png"), "png");
    write_file(data / "images" / "short.png", "png");  // not an id of the stored form: stays
    // A link where a picture would be goes itself; what it points at stays.
    fs::create_directories(data / "images");
    fs::create_symlink(outside / "mine.png", data / "images" / (std::string(kC) + ".png"));
    write_file(data / "videos" / (upper + ".webm"), "webm");
    write_file(data / "documents" / std::string(kA) / "q.pdf", "%PDF");
    write_file(data / "documents" / std::string(kC) / "r.pdf", "%PDF");
    write_file(data / "attachments" / std::string(kB) / "n.txt", "note");
    // From the documents folder "../x" leads here. If that id were joined to the path unchecked,
    // this file would be gone.
    write_file(data / "x" / "keep.txt", "outside the folders");

    // One request mixes ids that should work with some that should not: "short" has the wrong
    // form, kB has no picture, two ids climb out of their folders, and "other" is an unknown key
    // whose number must not upset the parsing.
    const std::string files = R"({"images":[")" + std::string(kA) + R"(","short",")" + std::string(kC) +
                              R"(",")" + std::string(kB) + R"("],"videos":[")" + upper +
                              R"("],"documents":["../x",")" + std::string(kA) + R"("],"attachments":[")" +
                              std::string(kB) + R"(","../../x"],"other":[1]})";
    EXPECT_EQ(t.invoke("chat_files_delete", files_arg(files)), "null");

    EXPECT_FALSE(fs::exists(data / "images" / (std::string(kA) + ".png")));
    // exists() on the path alone would follow the link and report on its target; symlink_status
    // looks at the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "images" / (std::string(kC) + ".png"))));
    EXPECT_TRUE(fs::exists(outside / "mine.png"));
    EXPECT_TRUE(fs::exists(data / "images" / "short.png"));
    EXPECT_FALSE(fs::exists(data / "videos" / (upper + ".webm")));
    EXPECT_FALSE(fs::exists(data / "documents" / std::string(kA)));
    // kC was sent as an image id, and that must not reach a document folder of the same name.
    EXPECT_TRUE(fs::exists(data / "documents" / std::string(kC) / "r.pdf"));  // not named
    EXPECT_FALSE(fs::exists(data / "attachments" / std::string(kB)));
    EXPECT_TRUE(fs::exists(data / "attachments"));
    EXPECT_TRUE(fs::exists(data / "x" / "keep.txt"));

    // Nothing to remove, or nothing there: still null.
    EXPECT_EQ(t.invoke("chat_files_delete", files_arg("{}")), "null");
    // The same request again finds its files already gone, and the reply does not change.
    EXPECT_EQ(t.invoke("chat_files_delete", files_arg(files)), "null");
}

TEST(ChatFilesDeleteCommand, RefusesAMissingOrIllTypedArgument) {
    TestApp t;
    struct Case {
        std::string_view payload, expected;
    };
    // The three cases fail at different depths: the key is absent, its value is null, and an
    // element inside a list has the wrong type. Unlike an error from parsing text, these messages
    // carry no line and column.
    const Case cases[] = {
        {"{}",
         "invalid args `files` for command `chat_files_delete`: command chat_files_delete missing "
         "required key files"},
        {R"({"files":null})",
         "invalid args `files` for command `chat_files_delete`: invalid type: null, "
         "expected struct ChatFiles"},
        {R"({"files":{"videos":[7]}})",
         "invalid args `files` for command `chat_files_delete`: invalid type: "
         "integer `7`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error("chat_files_delete", c.payload), c.expected) << c.payload;
}

// The copy of an attachment that the data workspace was shown is what its import reads: for two hours
// after the preview, deleting the chat leaves it in place.
TEST(ChatFilesDeleteCommand, KeepsACopyAPendingImportHoldsUntilTheEntryHasExpired) {
    // The test and the app share this clock, so advancing it here moves the app's time as well.
    auto clock = std::make_shared<framework::ManualClock>();
    TestApp::Options options;
    options.clock = clock;
    TestApp t(options);
    TempDir picked;
    write_file(picked / "orders.csv", "id,total\n1,9.5\n");
    write_file(picked / "other.csv", "a\n1\n");
    t.dialogs().queue_answer(std::vector<fs::path>{picked / "orders.csv", picked / "other.csv"});
    auto records = json::from_text<std::vector<attachments::AttachedFile>>(t.invoke("attachments_pick"));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    // The ids are optional, so they are checked before being read below.
    ASSERT_TRUE((*records)[0].file_id && (*records)[1].file_id);
    const std::string held = *(*records)[0].file_id;
    const std::string unheld = *(*records)[1].file_id;
    const fs::path keep = t.app().paths().data_dir / "attachments";
    ASSERT_TRUE(fs::exists(keep / held / "orders.csv"));

    // The preview is what makes the pending entry. Only the first file is previewed, so the second
    // serves as the one that nothing holds.
    const std::string preview =
        t.invoke("data_preview_attachment", R"({"id":")" + held + R"(","name":"orders.csv"})");
    ASSERT_NE(preview.find("\"token\""), std::string::npos) << preview;

    // Both ids go in one call, so sparing the first must not keep the second from being removed.
    const std::string both = files_arg(R"({"attachments":[")" + held + R"(",")" + unheld + R"("]})");
    // Ten minutes is well inside the two hours, so the held copy must stay.
    clock->advance(std::chrono::minutes(10));
    EXPECT_EQ(t.invoke("chat_files_delete", both), "null");
    EXPECT_TRUE(fs::exists(keep / held / "orders.csv"));
    EXPECT_FALSE(fs::exists(keep / unheld));

    // This makes three hours and ten minutes since the preview, past the two hours. The same
    // request now removes the copy it spared before.
    clock->advance(std::chrono::hours(3));
    EXPECT_EQ(t.invoke("chat_files_delete", both), "null");
    EXPECT_FALSE(fs::exists(keep / held));
}

}  // namespace
}  // namespace velmoran::commands::chat_files
