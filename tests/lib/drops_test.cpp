/*
 * Checks how files become attachment records, from a drop on the window down to a single read, and
 * when a copy is kept. The drop tests wait for events on a TestApp and compare the whole JSON
 * payload, so key order and null fields count too. The attachment tests call read_attachment
 * directly and, for copies, pass its record on to keep_copy, which fills in the file id. All input
 * lives in temporary folders made by each test.
 */
#include "lib/drops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "commands/attachments.h"
#include "helper_process.h"
#include "support/test_app.h"

namespace velmoran::lib {
namespace {

namespace fs = std::filesystem;
using commands::attachments::AttachedFile;
using commands::attachments::keep_copy;
using commands::attachments::read_attachment;
using shell_test::TempDir;

// The unnamed stream is closed at the end of the statement, so the bytes can be read back on the
// next line. Binary mode keeps "\r\n" as written.
void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string record_json(const AttachedFile& file) {
    return json::to_text(file);
}

// The list stops after ten records, note0 to note9. Each of these files holds two bytes, such as
// "n7", which is why one fixed size fits every expected record.
TEST(DroppedFiles, TwelvePathsGiveTenRecordsWithEveryKeyInOrder) {
    testing::TestApp t;
    TempDir files;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        fs::path p = files.path() / ("note" + std::to_string(i) + ".txt");
        write(p, "n" + std::to_string(i));
        paths.push_back(p.string());
    }
    on_files_dropped(t.app(), "Main", paths);  // another webview: nothing starts
    on_files_dropped(t.app(), "main", paths);
    auto events = t.wait_events(1);
    // The drop on "Main" came first, so the single event also shows that the webview label is
    // compared with its case.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "attachments-dropped");
    std::string expected = "[";
    for (int i = 0; i < 10; ++i) {
        if (i) expected += ",";
        expected += R"({"name":"note)" + std::to_string(i) + R"(.txt","kind":"text","size":2,"text":"n)" +
                    std::to_string(i) +
                    R"(","image":null,"truncated":false,"error":null,"fileId":null,"pages":null})";
    }
    EXPECT_EQ(events[0].payload, expected + "]");
}

TEST(DroppedFiles, AFolderIsRefusedAndAnEmptyDropGivesAnEmptyList) {
    testing::TestApp t;
    TempDir files;
    // The size of a folder depends on the file system, so the expected number is taken from the
    // system and not written down.
    struct stat st;
    ASSERT_EQ(::stat(files.path().c_str(), &st), 0);
    on_files_dropped(t.app(), "main", {files.path().string()});
    auto events = t.wait_events(1);
    EXPECT_EQ(
        events[0].payload,
        R"([{"name":")" + files.path().filename().string() + R"(","kind":"text","size":)" +
            std::to_string(st.st_size) +
            R"(,"text":null,"image":null,"truncated":false,)"
            R"("error":"This isn't a file (folders can't be attached yet).","fileId":null,"pages":null}])");
    on_files_dropped(t.app(), "main", {});
    // The captured list still holds the event of the folder drop, so the empty drop is found at
    // index 1.
    events = t.wait_events(2);
    EXPECT_EQ(events[1].payload, "[]");
}

TEST(Attachments, ReadsEachKindAsItsRecord) {
    TempDir files;
    fs::path big = files.path() / "big.log";
    fs::path exact = files.path() / "exact.bin";
    { std::ofstream(big, std::ios::binary); }
    { std::ofstream(exact, std::ios::binary); }
    // Growing an empty file gives it its size without writing the bytes here. 26,214,401 +
    // 5,242,880 = 31,457,281 bytes, one byte over 30 MB, and the message reports it as 30.
    fs::resize_file(big, 26'214'401 + 5 * 1'048'576);
    // 25 * 1,048,576 = 26,214,400, exactly the limit. The limit itself is allowed, so this file
    // gets past the size check and is refused for its kind instead.
    fs::resize_file(exact, 26'214'400);
    write(files.path() / "dot.png", "\x89PNG");
    // Two letters are no picture, yet the record is an image: the extension decides, and its case
    // doesn't matter.
    write(files.path() / "Photo.JPG", "ab");
    // Two bytes are no complete document, so this one is accepted by its name and then fails on
    // opening.
    write(files.path() / "report.docx", "PK");
    // Only the pair "\r\n" becomes a line feed; the lone "\r" stays. The size remains the 6 bytes
    // on disk although the text is one shorter.
    write(files.path() / "crlf.md", "a\r\nb\rc");
    // Three ASCII blanks and one wide space of three bytes in UTF-8 make 6 bytes. The wide space
    // counts as blank too, so no text is found.
    write(files.path() / "blank.txt", " \n\t\u3000");
    struct Case {
        std::string name;
        std::string expected;
    };
    // The last name, missing.txt, is never created: reading it gives a record with size 0 and the
    // same message as a folder, not an exception.
    const Case cases[] = {
        {"dot.png",
         R"({"name":"dot.png","kind":"image","size":4,"text":null,"image":"data:image/png;base64,iVBORw==","truncated":false,"error":null,"fileId":null,"pages":null})"},
        {"Photo.JPG",
         R"({"name":"Photo.JPG","kind":"image","size":2,"text":null,"image":"data:image/jpeg;base64,YWI=","truncated":false,"error":null,"fileId":null,"pages":null})"},
        {"big.log",
         R"({"name":"big.log","kind":"text","size":31457281,"text":null,"image":null,"truncated":false,"error":"Too large (30 MB); the limit is 25 MB.","fileId":null,"pages":null})"},
        {"exact.bin",
         R"({"name":"exact.bin","kind":"text","size":26214400,"text":null,"image":null,"truncated":false,"error":"This kind of file can't be read. Text, code, PDF, Word (.doc, .docx), PowerPoint (.pptx), Excel and images work; save it in one of those formats.","fileId":null,"pages":null})"},
        {"report.docx",
         R"({"name":"report.docx","kind":"text","size":2,"text":null,"image":null,"truncated":false,"error":"Couldn't open this document.","fileId":null,"pages":null})"},
        {"crlf.md",
         R"({"name":"crlf.md","kind":"text","size":6,"text":"a\nb\rc","image":null,"truncated":false,"error":null,"fileId":null,"pages":null})"},
        {"blank.txt",
         R"({"name":"blank.txt","kind":"text","size":6,"text":null,"image":null,"truncated":false,"error":"No text found in this file.","fileId":null,"pages":null})"},
        {"missing.txt",
         R"({"name":"missing.txt","kind":"text","size":0,"text":null,"image":null,"truncated":false,"error":"This isn't a file (folders can't be attached yet).","fileId":null,"pages":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(record_json(read_attachment(files.path() / c.name)), c.expected) << c.name;
}

TEST(Attachments, TextIsCutAtFourHundredThousandCharacters) {
    TempDir files;
    std::string text;
    for (int i = 0; i < 400'001; ++i)
        text += "\u00e9";  // two bytes each: characters, not bytes, count
    // The file holds 400,001 characters in 800,002 bytes; the cut keeps 400,000 of them, hence
    // 800,000 bytes below.
    write(files.path() / "long.txt", text);
    auto record = read_attachment(files.path() / "long.txt");
    EXPECT_TRUE(record.truncated);
    ASSERT_TRUE(record.text);
    EXPECT_EQ(record.text->size(), 800'000u);
    // Dropping two bytes removes exactly one character. What is left sits right at the limit and
    // must come back whole, without the truncated mark.
    write(files.path() / "fits.txt", text.substr(2));
    record = read_attachment(files.path() / "fits.txt");
    EXPECT_FALSE(record.truncated);
    EXPECT_EQ(record.text->size(), 800'000u);
}

TEST(Attachments, KeepsCopiesOfTablesInTheirOwnFoldersOnly) {
    TempDir files;
    fs::create_directories(files.path() / "a");
    fs::create_directories(files.path() / "b");
    write(files.path() / "a" / "sales.csv", "x,y\n1,2\n");
    write(files.path() / "b" / "sales.csv", "x,y\n3,4\n");
    write(files.path() / "notes.txt", "not copied");
    write(files.path() / "bad#name.csv", "1");
    // Neither this folder nor its parent exists yet, so keep_copy has to create them.
    fs::path keep = files.path() / "data" / "attachments";
    std::vector<std::string> ids;
    for (const char* sub : {"a", "b"}) {
        fs::path source = files.path() / sub / "sales.csv";
        auto record = keep_copy(read_attachment(source), source, keep);
        ASSERT_TRUE(record.file_id) << sub;
        // The id is also the name of the folder the copy lies in, directly below the keep folder,
        // and the copy keeps its own file name there.
        EXPECT_EQ(record.file_id->size(), 24u);
        EXPECT_EQ(record.file_id->find_first_not_of("0123456789abcdef"), std::string::npos);
        std::ifstream in(keep / *record.file_id / "sales.csv");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  std::string("x,y\n") + (sub[0] == 'a' ? "1,2\n" : "3,4\n"));
        ids.push_back(*record.file_id);
    }
    // Both sources are called sales.csv; different ids keep the second copy from replacing the
    // first.
    EXPECT_NE(ids[0], ids[1]);
    // One is no table, the other is a table whose name contains "#". Both give a record without an
    // id.
    for (const char* name : {"notes.txt", "bad#name.csv"}) {
        fs::path source = files.path() / name;
        EXPECT_FALSE(keep_copy(read_attachment(source), source, keep).file_id) << name;
    }
    // Two folders for two kept tables: the refused files left not even an empty folder behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(keep), fs::directory_iterator()), 2);
}

TEST(Attachments, TheRelativeFallbackFolderKeepsNoCopy) {
    TempDir files;
    fs::path source = files.path() / "t.csv";
    write(source, "1,2");
    fs::path before = fs::current_path();
    // The working folder belongs to the whole process. It points into the temporary folder during
    // the call, so a copy made by mistake would land where the last check looks, and it is put
    // back before the checks.
    fs::current_path(files.path());
    auto record = keep_copy(read_attachment(source), source, "attachments");
    fs::current_path(before);
    EXPECT_FALSE(record.file_id);
    EXPECT_FALSE(fs::exists(files.path() / "attachments"));
}

}  // namespace
}  // namespace velmoran::lib
