// Stored documents through the commands: the raw upload and its checks, reading back, saving where the
// user chooses, and the size, open and reveal of a stored file.
#include "commands/documents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "json/record.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace velmoran::commands::documents {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

// Reads in binary so that NUL and high bytes compare exactly. A file that can't be opened gives an
// empty string rather than an error, so comparing with a non-empty text also shows that the file
// exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed before the next statement runs and the
// commands see the whole content. It makes no parent folders and reports no failure, so the folder
// must already exist.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the raw reply, so a test can look at a refusal as well as a success. Without a name the
// header is left out altogether, which is the "missing name" case.
framework::Reply store(TestApp& t, std::optional<std::string> name, framework::Payload body) {
    framework::Headers headers;
    if (name) headers.add("X-Name", *name);
    return t.call("document_store", std::move(body), std::move(headers));
}

// The upload has to be a bytes payload; the same text sent as JSON is refused with "expected the
// file's bytes".
framework::Payload bytes_of(std::string_view text) {
    return framework::Payload::bytes(framework::Bytes(text.begin(), text.end()));
}

// Both values go through the JSON writer, which adds the quotes and escapes, so the names here
// need no care of their own.
std::string args(std::string_view id, std::string_view name) {
    return R"({"id":)" + json::to_text(std::string(id)) + R"(,"name":)" + json::to_text(std::string(name)) +
           "}";
}

// Only works out the path and creates nothing, so a test can also use it to check that the folder
// was never made.
fs::path documents_folder(TestApp& t) {
    return t.app().paths().data_dir / "documents";
}

// For tests that need a document to be there already. It returns a value, so it can't use ASSERT;
// a failed upload is recorded with ADD_FAILURE and the test goes on with an empty record. The name
// goes into the header as it is, so a percent sign in it would be subject to decoding.
StoredDocument stored(TestApp& t, std::string name, std::string_view bytes) {
    auto reply = store(t, std::move(name), bytes_of(bytes));
    auto record = json::from_text<StoredDocument>(reply.text);
    if (!record) ADD_FAILURE() << testing::describe(reply);
    return record.value_or(StoredDocument{});
}

TEST(DocumentStore, DecodesTheNameHeaderAndAppliesTheNameRule) {
    TestApp t;
    struct Case {
        std::string_view header;
        std::optional<std::string> name;  // none: refused as "invalid document"
    };
    // The rule is applied to the decoded name: "Q3%2Freport.pdf" becomes "Q3/report.pdf" and is
    // refused for its slash, and "%00" and "%FF" fail as a NUL and as a byte that is not UTF-8.
    // Hex digits count in either case, a plus sign stays a plus, and the extension may be upper
    // case.
    const Case cases[] = {
        {"Q3%20report.pdf", "Q3 report.pdf"},
        {"Q3%2Freport.pdf", std::nullopt},
        {"%E2%80%94%20notes.csv", "\u2014 notes.csv"},
        {"R%C3%A9sum%c3%a9%20(final).pdf", "R\u00e9sum\u00e9 (final).pdf"},
        {"REPORT.PDF", "REPORT.PDF"},
        {"a+b.xlsx", "a+b.xlsx"},
        {"50%.pdf", std::nullopt},
        {"%+4.pdf", std::nullopt},  // only "%XX" is an escape: "%+4" stays, and "%" breaks the rule
        {"%FF.pdf", std::nullopt},
        {"notes.txt", std::nullopt},
        {".pdf", std::nullopt},
        {"a..b.pdf", std::nullopt},
        {"%00.pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply = store(t, std::string(c.header), bytes_of("body"));
        if (!c.name) {
            EXPECT_EQ(testing::describe(reply), "rejected: invalid document") << c.header;
            continue;
        }
        // The record carries the decoded name, not the header's text, and the size counts the
        // body: "body" is 4 bytes.
        auto record = json::from_text<StoredDocument>(reply.text);
        ASSERT_TRUE(record) << c.header << ": " << testing::describe(reply);
        EXPECT_EQ(record->name, *c.name) << c.header;
        EXPECT_EQ(record->size_bytes, 4u);
        // valid_file_id accepts upper-case digits too, so the lower case of new ids needs its own
        // check. It matters because the id is also the folder's name and is looked up exactly as
        // given.
        EXPECT_TRUE(valid_file_id(record->id) && record->id.find_first_of("ABCDEF") == std::string::npos);
        // Each document lies in a folder named by its id, under its decoded name. That is why one
        // app can take all these uploads without clashes.
        EXPECT_EQ(read_file(documents_folder(t) / record->id / *c.name), "body") << c.header;
    }
    // 116 letters and the 5 bytes of ".xlsx" make 121, which is refused; dropping one letter gives
    // 120, the longest name accepted.
    const std::string long_name = std::string(116, 'a') + ".xlsx";  // 121 bytes
    EXPECT_EQ(testing::describe(store(t, long_name, bytes_of("x"))), "rejected: invalid document");
    EXPECT_EQ(store(t, long_name.substr(1), bytes_of("x")).kind, framework::Reply::Kind::Json);
}

// Three steps in a fixed order: the header must be present and readable, then the body must be
// bytes, and only then is the name rule applied. The case with both a JSON body and a bad
// extension shows the last two, since the complaint is about the body.
TEST(DocumentStore, ChecksTheNameBeforeTheBodyAndTheBodyBeforeTheName) {
    TestApp t;
    struct Case {
        std::string_view name;
        std::optional<std::string> header;
        framework::Payload body;
        std::string expected;
    };
    const Case cases[] = {
        {"no header, JSON body", std::nullopt, framework::Payload::json_text("{}"), "missing name"},
        {"no header, bytes", std::nullopt, bytes_of("x"), "missing name"},
        {"control byte", std::string("a\x01.pdf"), bytes_of("x"), "missing name"},
        {"byte past ASCII", std::string("r\xc3\xa9.pdf"), bytes_of("x"), "missing name"},
        {"JSON body", std::string("a.pdf"), framework::Payload::json_text(R"({"a":1})"),
         "expected the file's bytes"},
        {"JSON body, bad name", std::string("a.txt"), framework::Payload::json_text("[]"),
         "expected the file's bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(testing::describe(store(t, c.header, c.body)), "rejected: " + c.expected) << c.name;
    // A tab is allowed in the header; the name it gives then breaks the name rule.
    EXPECT_EQ(testing::describe(store(t, std::string("a\t.pdf"), bytes_of("x"))),
              "rejected: invalid document");
    // None of the refusals above got as far as creating the folder, so the checks have to run
    // before anything touches the disk.
    EXPECT_FALSE(fs::exists(documents_folder(t)));
}

TEST(DocumentStore, TakesTwoHundredMebibytesAndNotOneByteMore) {
    TestApp t;
    // 200 * 1024 * 1024 is 209'715'200, the number spelled out below so that a change to the
    // constant is noticed. The body is copied into the first two uploads because it is needed
    // again.
    framework::Bytes body(kMaxDocumentBytes, 'z');
    auto reply = store(t, std::string("big.pdf"), framework::Payload::bytes(body));
    auto record = json::from_text<StoredDocument>(reply.text);
    ASSERT_TRUE(record) << testing::describe(reply);
    EXPECT_EQ(record->size_bytes, 209'715'200u);
    EXPECT_EQ(fs::file_size(documents_folder(t) / record->id / "big.pdf"), 209'715'200u);
    body.push_back('z');
    EXPECT_EQ(testing::describe(store(t, std::string("big.pdf"), framework::Payload::bytes(body))),
              "rejected: document too large");
    // "big.txt" also breaks the name rule, so this answer shows that the size is checked before
    // the name. It is the last use of the body, which can be moved instead of copied.
    EXPECT_EQ(testing::describe(store(t, std::string("big.txt"), framework::Payload::bytes(std::move(body)))),
              "rejected: document too large");
}

TEST(DocumentStore, AFolderThatCannotBeMadeGivesTheSystemsText) {
    TestApp t;
    // The data folder may not exist before the first upload, and write_file can't create it.
    fs::create_directories(t.app().paths().data_dir);
    // With a plain file at this path no folder can be made below it, and the system answers
    // ENOTDIR, which is 20 on Linux.
    write_file(documents_folder(t), "a file where the folder goes");
    EXPECT_EQ(testing::describe(store(t, std::string("a.pdf"), bytes_of("x"))),
              "rejected: Not a directory (os error 20)");
}

TEST(DocumentFile, ReadsTheBytesBackUntilTheFolderGoes) {
    TestApp t;
    // The length is given because the literal holds a NUL, where a plain C string would end after
    // "%PDF". The 0xff byte is not valid UTF-8, so the content would not survive being handled as
    // text.
    const std::string bytes("%PDF\0\xff raw", 10);
    auto doc = stored(t, "q.pdf", bytes);
    auto reply = t.call("document_file", framework::Payload::json_text(args(doc.id, "q.pdf")));
    ASSERT_EQ(reply.kind, framework::Reply::Kind::Bytes) << testing::describe(reply);
    EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), bytes);

    // Upper-casing keeps the id well formed but names another folder, at least where file names
    // are case-sensitive. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    std::string upper = doc.id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string id, name, expected;
    };
    // A malformed id or name is "invalid document"; a well-formed pair with no file behind it is
    // "no longer on this computer".
    const Case cases[] = {
        {doc.id.substr(1), "q.pdf", "invalid document"},
        {doc.id, "q.txt", "invalid document"},
        {doc.id, "r.pdf", "That document is no longer on this computer"},
        // The id rule takes either case; the folder is looked up as given.
        {upper, "q.pdf", "That document is no longer on this computer"},
    };
    for (const auto& c : cases) {
        if (c.id == doc.id && c.name == "q.pdf") continue;  // an id of digits only has no upper case
        EXPECT_EQ(t.invoke_error("document_file", args(c.id, c.name)), c.expected) << c.id << " " << c.name;
    }
    // A folder with an acceptable name in the right place still doesn't count as a document.
    fs::create_directories(documents_folder(t) / doc.id / "folder.pdf");
    EXPECT_EQ(t.invoke_error("document_file", args(doc.id, "folder.pdf")),
              "That document is no longer on this computer");
    // The folder is deleted behind the app's back, and the answer changes at once, so the command
    // must look at the disk on each call.
    fs::remove_all(documents_folder(t) / doc.id);
    EXPECT_EQ(t.invoke_error("document_file", args(doc.id, "q.pdf")),
              "That document is no longer on this computer");
}

TEST(DocumentSave, TheExtensionFollowsTheDocument) {
    TestApp t;
    TempDir target;
    auto doc = stored(t, "report.pdf", "the report");
    struct Case {
        std::string chosen, saved;
    };
    // Only the last extension is replaced, so "archive.tar.gz" becomes "archive.tar.pdf". One that
    // already matches, ignoring case, is kept as typed, so "copy.PDF" stays.
    const Case cases[] = {
        {"copy", "copy.pdf"},
        {"copy.PDF", "copy.PDF"},
        {"copy.txt", "copy.pdf"},
        {"archive.tar.gz", "archive.tar.pdf"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder. Both "copy" and "copy.txt" end as "copy.pdf", so in a
        // shared folder the later one would be refused as an existing file, and the count of
        // entries would prove nothing.
        const fs::path folder = target / std::to_string(n++);
        fs::create_directories(folder);
        // The answer must be queued before the command runs, because the command shows the dialog
        // and takes the answer within the call.
        t.dialogs().queue_answer(std::vector<fs::path>{folder / c.chosen});
        EXPECT_EQ(t.invoke("document_save", args(doc.id, "report.pdf")), "true") << c.chosen;
        EXPECT_EQ(read_file(folder / c.saved), "the report") << c.chosen;
        // Nothing else is left in the folder: no temporary file, and no file under the chosen name.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << c.chosen;
    }
    auto shown = t.dialogs().shown();
    // Stops here if no dialog was shown, since the checks below index the first one.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].kind, framework::DialogKind::Save);
    EXPECT_EQ(shown[0].title, "Save document");
    EXPECT_EQ(shown[0].default_name, "report.pdf");
    ASSERT_EQ(shown[0].filters.size(), 1u);
    EXPECT_EQ(shown[0].filters[0].name, "pdf");
    EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string>{"pdf"});

    // An empty answer is the user cancelling: the command answers false, which is not an error.
    t.dialogs().queue_answer(std::nullopt);
    EXPECT_EQ(t.invoke("document_save", args(doc.id, "report.pdf")), "false");
    // No answer is queued for these two, so the refusals don't depend on anything the user picks.
    EXPECT_EQ(t.invoke_error("document_save", args(doc.id, "other.pdf")),
              "That document is no longer on this computer");
    EXPECT_EQ(t.invoke_error("document_save", args("x", "report.pdf")), "invalid document");
}

TEST(DocumentSave, NeverReplacesAFileTheDialogDidNotConfirm) {
    TestApp t;
    TempDir target;
    auto doc = stored(t, "report.pdf", "new");
    write_file(target / "copy.pdf", "kept");
    // copy.txt becomes copy.pdf, which the user was never asked about.
    t.dialogs().queue_answer(std::vector<fs::path>{target / "copy.txt"});
    // 17 is EEXIST on Linux. The page gets the system's text behind a prefix that says what
    // failed.
    EXPECT_EQ(t.invoke_error("document_save", args(doc.id, "report.pdf")),
              "Could not save the document: File exists (os error 17)");
    EXPECT_EQ(read_file(target / "copy.pdf"), "kept");
    // The refused save leaves no temporary file behind either.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.path()), fs::directory_iterator()), 1);
    // The chosen path itself was confirmed by the dialog, so it is replaced.
    t.dialogs().queue_answer(std::vector<fs::path>{target / "copy.pdf"});
    EXPECT_EQ(t.invoke("document_save", args(doc.id, "report.pdf")), "true");
    EXPECT_EQ(read_file(target / "copy.pdf"), "new");
}

TEST(DocumentSave, AFailedCopyLeavesTheFileItWouldHaveReplaced) {
    TestApp t;
    TempDir target;
    auto doc = stored(t, "report.pdf", "new");
    write_file(target / "copy.pdf", "kept");
    // The folder the dialog pointed into is gone by the time of the copy.
    t.dialogs().queue_answer(std::vector<fs::path>{target / "gone" / "copy.pdf"});
    // "gone" is never created, so the save fails with ENOENT, 2 on Linux, rather than making the
    // missing folder.
    EXPECT_EQ(t.invoke_error("document_save", args(doc.id, "report.pdf")),
              "Could not save the document: No such file or directory (os error 2)");
    EXPECT_EQ(read_file(target / "copy.pdf"), "kept");
}

// Unlike the other commands, this one never refuses in these cases: malformed arguments and
// missing files all answer null, so the page can't tell them apart.
TEST(DocumentSize, AnswersTheSizeOrNull) {
    TestApp t;
    auto doc = stored(t, "s.csv", "12345");
    struct Case {
        std::string_view name;
        std::string id, file, expected;
    };
    // "g" in place of the first digit keeps the length right, so that case tests the digits alone,
    // while dropping a digit tests the length alone.
    const Case cases[] = {
        {"stored", doc.id, "s.csv", "5"},
        {"23 digits", doc.id.substr(1), "s.csv", "null"},
        {"a letter past f", "g" + doc.id.substr(1), "s.csv", "null"},
        {"bad name", doc.id, "s.txt", "null"},
        {"never stored", "00000000000000000000000a", "s.csv", "null"},
        {"other name", doc.id, "t.csv", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke("document_size", args(c.id, c.file)), c.expected) << c.name;
}

TEST(DocumentOpenAndReveal, ReachTheOpenerWithTheStoredFile) {
    TestApp t;
    auto doc = stored(t, "Q3 report (v2).pdf", "x");
    std::vector<std::string> opened;
    std::vector<fs::path> revealed;
    t.app().plugins().set_opener([&](const std::string& url) -> Result<void> {
        opened.push_back(url);
        if (opened.size() > 1) return fail("no application handles this file");
        return {};
    });
    t.app().plugins().set_revealer([&](const fs::path& path) -> Result<void> {
        revealed.push_back(path);
        if (revealed.size() > 1) return fail("the file manager went away");
        return {};
    });
    const std::string a = args(doc.id, "Q3 report (v2).pdf");
    const fs::path path = documents_folder(t) / doc.id / "Q3 report (v2).pdf";
    EXPECT_EQ(t.invoke("document_open", a), "null");
    ASSERT_EQ(opened.size(), 1u);
    // The opener is given a file URL, so spaces and brackets are percent-encoded while slashes
    // stay. The rest of the path is expected unchanged, which holds as long as the temporary
    // folder's path has no other character that needs escaping.
    std::string expected_url = "file://";
    for (char c : path.string())
        expected_url += c == ' '   ? std::string("%20")
                        : c == '(' ? std::string("%28")
                        : c == ')' ? std::string("%29")
                                   : std::string(1, c);
    EXPECT_EQ(opened[0], expected_url);
    // The opener's own text reaches the page unchanged, without a prefix such as the one saving
    // adds.
    EXPECT_EQ(t.invoke_error("document_open", a), "no application handles this file");
    EXPECT_EQ(t.invoke("document_reveal", a), "null");
    ASSERT_EQ(revealed.size(), 1u);
    // The revealer gets the plain path, not a URL.
    EXPECT_EQ(revealed[0], path);
    EXPECT_EQ(t.invoke_error("document_reveal", a), "the file manager went away");

    for (const char* command : {"document_open", "document_reveal"}) {
        EXPECT_EQ(t.invoke_error(command, args(doc.id, "q.exe")), "invalid document") << command;
        EXPECT_EQ(t.invoke_error(command, args(doc.id, "other.pdf")),
                  "That document is no longer on this computer")
            << command;
    }
    // Still one success and one failure each, so the refused calls above never reached the opener
    // or the revealer.
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(revealed.size(), 2u);
}

}  // namespace
}  // namespace velmoran::commands::documents
