// Attaching files through the commands the frontend calls: the open dialog, the phone, and the kept
// copies read back.
#include "commands/attachments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "json/record.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace velmoran::commands::attachments {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

std::string read_file(const fs::path& path) {
    // A path that cannot be opened gives an empty string here and no failure, so a missing fixture
    // shows up later, in the expectation that uses the bytes.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the caller hands the path on. The folder must already exist.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<AttachedFile> records_of(const std::string& reply) {
    auto records = json::from_text<std::vector<AttachedFile>>(reply);
    // ADD_FAILURE marks the test as failed but lets it run on with an empty list, which is why
    // callers assert the size before they index.
    if (!records) ADD_FAILURE() << reply;
    return records.value_or(std::vector<AttachedFile>{});
}

std::string attachment_bytes(TestApp& t, std::string_view id, std::string_view name) {
    // Id and name are pasted in unescaped, so a quote or backslash in either would break the JSON.
    std::string args = R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"("})";
    auto got = t.call("attachment_file", framework::Payload::json_text(args));
    // Anything but bytes comes back as describe's text, so one string comparison can check both a
    // file's content and a refusal.
    if (got.kind != framework::Reply::Kind::Bytes) return testing::describe(got);
    return {got.bytes.begin(), got.bytes.end()};
}

std::string three_page_pdf() {
    return read_file(fs::path(VELMORAN_PDF_FIXTURES) / "three_pages.pdf");
}

TEST(AttachmentsPick, ElevenPickedFilesGiveTenRecordsRead) {
    TestApp t;
    TempDir files;
    // The extension is in upper case on purpose: the record must still come out as image/jpeg.
    write_file(files / "photo.JPG", "\xff\xd8\xff");
    write_file(files / "data.csv", "x,y\n1,2\n");
    write_file(files / "report#1.pdf", three_page_pdf());
    std::vector<fs::path> chosen{files / "photo.JPG", files / "data.csv", files / "report#1.pdf"};
    // Three files and eight notes make eleven, one more than the command takes. n0.txt lands at
    // index 3, n6.txt at index 9 and n7.txt at index 10, past the limit.
    for (int i = 0; i < 8; ++i) {
        chosen.push_back(files / ("n" + std::to_string(i) + ".txt"));
        write_file(chosen.back(), "note " + std::to_string(i));
    }
    ASSERT_EQ(chosen.size(), 11u);
    // The answer has to be waiting before the command runs, because the dialog takes it from this
    // queue.
    t.dialogs().queue_answer(chosen);

    auto records = records_of(t.invoke("attachments_pick"));
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records[9].name, "n6.txt");  // the eleventh, n7.txt, is left out

    const auto shown = t.dialogs().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, framework::DialogKind::OpenFiles);
    EXPECT_EQ(shown[0].title, "Attach files");
    ASSERT_EQ(shown[0].filters.size(), 2u);
    EXPECT_EQ(shown[0].filters[0].name, "Documents, code and images");
    const std::vector<std::string> known{
        "txt",   "md",   "csv", "tsv",  "json", "xml",  "html", "htm",  "log", "yaml", "yml", "toml",
        "ini",   "pdf",  "doc", "docx", "pptx", "xlsx", "xls",  "ods",  "py",  "js",   "ts",  "tsx",
        "jsx",   "java", "kt",  "go",   "rs",   "c",    "h",    "cpp",  "hpp", "cs",   "rb",  "php",
        "swift", "sql",  "sh",  "ps1",  "css",  "png",  "jpg",  "jpeg", "gif", "webp", "bmp"};
    // Comparing whole vectors pins the order of the extensions as well as their spelling.
    EXPECT_EQ(shown[0].filters[0].extensions, known);
    EXPECT_EQ(shown[0].filters[1].name, "All files");
    EXPECT_EQ(shown[0].filters[1].extensions, std::vector<std::string>{"*"});

    EXPECT_EQ(records[0].kind, "image");
    // The three bytes ff d8 ff encode to "/9j/". An image travels inside its record as a data URL,
    // so the next line expects no file_id for it.
    EXPECT_EQ(records[0].image, "data:image/jpeg;base64," + base64::encode("\xff\xd8\xff"));
    EXPECT_FALSE(records[0].file_id);

    EXPECT_EQ(records[1].text, "x,y\n1,2\n");
    ASSERT_TRUE(records[1].file_id);
    // Reading the copy back through its id shows that the id in the record is one attachment_file
    // accepts.
    EXPECT_EQ(attachment_bytes(t, *records[1].file_id, "data.csv"), "x,y\n1,2\n");

    // A PDF whose name no stored document may have gives its text but keeps no copy.
    EXPECT_EQ(records[2].text, "[Page 1]\nOne\n\n[Page 3]\nThree");
    // The text has headings for pages 1 and 3 alone, yet the count is three: it counts the
    // document's pages, not the headings.
    EXPECT_EQ(records[2].pages, 3u);
    EXPECT_FALSE(records[2].file_id);
    EXPECT_EQ(records[3].text, "note 0");
}

TEST(AttachmentsPick, ACancelledDialogGivesAnEmptyList) {
    TestApp t;
    // nullopt stands for a cancelled dialog, as opposed to a list of paths.
    t.dialogs().queue_answer(std::nullopt);
    EXPECT_EQ(t.invoke("attachments_pick"), "[]");
    // The folder for kept copies must not appear until there is something to keep.
    EXPECT_FALSE(fs::exists(t.app().paths().data_dir / "attachments"));
}

TEST(AttachmentFile, RefusesBadIdsAndNamesAndMissingCopies) {
    TestApp t;
    const fs::path keep = t.app().paths().data_dir / "attachments";
    const std::string id = "0123456789abcdef01234567";
    // The copy is laid down by hand as attachments/<id>/<name>, the layout the command reads, so
    // this test does not depend on picking a file first.
    fs::create_directories(keep / id);
    write_file(keep / id / "q.pdf", "%PDF");
    struct Case {
        std::string_view name;
        std::string id, file, expected;
    };
    // Two refusals are told apart: a request of the wrong form, and a well-formed one with no copy
    // behind it. The climbing id is exactly 24 characters long (six times "../" is 18, plus
    // "etc/xx"), so a check of length alone would let it through.
    const Case cases[] = {
        {"kept", id, "q.pdf", "%PDF"},
        {"23 digits", id.substr(1), "q.pdf", "invalid attachment"},
        {"not hex", "0123456789abcdef0123456g", "q.pdf", "invalid attachment"},
        {"climbing", "../../../../../../etc/xx", "q.pdf", "invalid attachment"},
        {"txt name", id, "q.txt", "invalid attachment"},
        {"no such copy", id, "r.pdf", "That attached file is no longer on this computer; attach it again"},
        // Ids are used as given: this file system tells the cases apart, so the copy is not found.
        {"upper case", "0123456789ABCDEF01234567", "q.pdf",
         "That attached file is no longer on this computer; attach it again"},
    };
    for (const auto& c : cases) {
        std::string got = attachment_bytes(t, c.id, c.file);
        // The prefix is 10 characters long. The guard leaves the bytes of a successful read
        // untouched.
        if (got.starts_with("rejected: ")) got.erase(0, 10);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Builds the argument from real records, so names are escaped by the JSON writer and a backslash
// in one reaches the command intact.
std::string phone_files(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<PhoneFile> list;
    for (const auto& [name, bytes] : files)
        list.push_back({name, base64::encode(bytes)});
    return R"({"files":)" + json::to_text(list) + "}";
}

// The order of the members matters. t is built before TMPDIR changes, so what it creates while
// starting is not counted as left over, and env needs tmp to exist because it reads its path.
// Destruction runs backwards, so env goes before the folder it points to.
struct PhoneRun {
    TestApp t;
    TempDir tmp;
    testing::ScopedEnv env{"TMPDIR", tmp.path().string()};

    bool temporary_folder_left() const { return !fs::is_empty(tmp.path()); }
};

TEST(AttachmentsFromPhone, NamesAreMadeSafeAndSameNamesBothArrive) {
    PhoneRun run;
    auto records = records_of(
        run.t.invoke("attachments_from_phone", phone_files({{"a.txt", "first"},
                                                            {"a.txt", "second"},
                                                            {"../../x.txt", "x"},
                                                            {".env", "E=1"},
                                                            {"", "nameless"},
                                                            {"C:\\Users\\me\\notes.csv", "n,1\n"}})));
    ASSERT_EQ(records.size(), 6u);
    // The records keep the order sent, and the two a.txt files keep equal names with different
    // contents. Folders are cut off at either kind of slash, ".env" loses its dot, and an empty
    // name becomes "file".
    const std::pair<std::string, std::string> expected[] = {{"a.txt", "first"},   {"a.txt", "second"},
                                                            {"x.txt", "x"},       {"env", "E=1"},
                                                            {"file", "nameless"}, {"notes.csv", "n,1\n"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].name, expected[i].first) << i;
        EXPECT_EQ(records[i].text, expected[i].second) << i;
    }
    // The copy kept of a document outlives the temporary folder it was read from.
    ASSERT_TRUE(records[5].file_id);
    EXPECT_EQ(attachment_bytes(run.t, *records[5].file_id, "notes.csv"), "n,1\n");
    EXPECT_FALSE(run.temporary_folder_left());
}

TEST(AttachmentsFromPhone, ADamagedFileFailsTheCallAndLeavesNoFolder) {
    struct Case {
        std::string_view name;
        std::string data;
    };
    // "YWJj" and "ZGVm" are each valid alone, but the line break between them is refused. "YWI"
    // lacks its closing "=", and "@@@@" has a proper length but characters outside the alphabet.
    const Case cases[] = {
        {"line break", "YWJj\nZGVm"},
        {"no padding", "YWI"},
        {"not base64", "@@@@"},
    };
    for (const auto& c : cases) {
        // A new run for each case keeps one case's leftovers from being counted against the next.
        PhoneRun run;
        // The sound file comes first, so the call fails after a good one has been handled, and
        // still no records are returned. The message names b.txt, the name after cleaning, not the
        // path that was sent.
        std::string files = R"({"files":[{"name":"ok.txt","data":"b2s="},{"name":"../b.txt","data":)" +
                            json::to_text(c.data) + "}]}";
        EXPECT_EQ(run.t.invoke_error("attachments_from_phone", files),
                  "'b.txt' was damaged on the way from the phone.")
            << c.name;
        EXPECT_FALSE(run.temporary_folder_left()) << c.name;
    }
}

TEST(AttachmentsFromPhone, OnlyTheFirstTenFilesAreDecoded) {
    PhoneRun run;
    std::string files = R"({"files":[)";
    for (int i = 0; i < 11; ++i)
        files += R"({"name":"f)" + std::to_string(i) + R"(.txt","data":")" + base64::encode("t") + R"("},)";
    // Eleven good files come before this one, making twelve. Its data cannot be decoded, so if the
    // limit were applied after decoding, the call would be rejected instead of giving ten records.
    files += R"({"name":"bad.txt","data":"%%%"}]})";
    auto records = records_of(run.t.invoke("attachments_from_phone", files));
    EXPECT_EQ(records.size(), 10u);
    EXPECT_FALSE(run.temporary_folder_left());
}

TEST(AttachmentsFromPhone, ANulInANameFailsInsteadOfWritingAShorterName) {
    PhoneRun run;
    EXPECT_EQ(run.t.invoke_error("attachments_from_phone",
                                 R"({"files":[{"name":"a.pdf\u0000.txt","data":"YQ=="}]})"),
              "Invalid argument (os error 22)");
    EXPECT_FALSE(run.temporary_folder_left());
}

TEST(AttachmentsFromPhone, RefusesFilesWithoutBothKeys) {
    PhoneRun run;
    struct Case {
        std::string_view name, files, expected;
    };
    // A record may also arrive as an array of its fields in order, which is why the second case
    // complains of a third element and not of the array itself.
    const Case cases[] = {
        {"no data", R"([{"name":"a.txt"}])",
         "invalid args `files` for command `attachments_from_phone`: missing field `data`"},
        {"three elements", R"([["a.txt","YQ==","x"]])",
         "invalid args `files` for command `attachments_from_phone`: invalid length 3, expected fewer "
         "elements in array"},
        {"no files", "null", ""},
    };
    for (const auto& c : cases) {
        std::string got =
            run.t.invoke_error("attachments_from_phone", R"({"files":)" + std::string(c.files) + "}");
        // An empty expectation means that just the start of the message is checked.
        if (c.expected.empty())
            EXPECT_TRUE(got.starts_with("invalid args `files`")) << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(SafeFileName, KeepsOnlyAShortPlainLastPart) {
    // 130 characters make 390 bytes, over both limits, so the case shows which of the two cuts
    // first.
    std::string hundred_thirty_euros;
    for (int i = 0; i < 130; ++i)
        hundred_thirty_euros += "\u20ac";  // three bytes each
    struct Case {
        std::string_view name;
        std::string given, expected;
    };
    // The cases fix the order of the steps: last path part, then white space, then leading dots,
    // then "file" if nothing remains. With " .x", stripping dots before spaces would leave ".x".
    // U+3000 shows that white space beyond ASCII is trimmed too.
    const Case cases[] = {
        {"folders", "a/b\\c.txt", "c.txt"},
        {"trailing slash", "dir/", "file"},
        {"white space", " \u3000 notes.md\t", "notes.md"},
        {"leading dots", "...hidden", "hidden"},
        {"dots only", "..", "file"},
        {"dot after space", " .x", "x"},
        {"120 characters", std::string(125, 'a'), std::string(120, 'a')},
        // 120 characters of three bytes would be 360: the name stops at 255 bytes, between characters.
        {"255 bytes", hundred_thirty_euros, hundred_thirty_euros.substr(0, 85 * 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_file_name(c.given), c.expected) << c.name;
}

}  // namespace
}  // namespace velmoran::commands::attachments
