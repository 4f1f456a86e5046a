// One document or picture at a time through the command handler: pages of passages, a picture's
// description, the picture as a data address, removal with its file, and the pin.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/base64.h"
#include "data/store/support.h"

namespace velmoran::datastore_test {
namespace {

// Sends the document commands through the app and checks both the replies and what they leave in
// the database and the files folder. Each test starts from the same four seeded rows in one
// dataset at version 4; the raw connection alters and inspects rows beside the app, and
// write_picture puts bytes where a row's file name points. The dataset's version ties the tests
// together: storing a description or deleting a document raises it by one, while reads, pins and
// refused calls leave it as it was.
constexpr std::string_view kJpeg = "0123456789abcdef01234567.JPG";

// A dataset with a three-passage document (20) and a picture (21) whose file is stored.
void seed(RawFile& raw) {
    // Row 21 has a well-formed file name, 24 hex digits and an extension. Row 22 puts a path
    // before such a name and row 23 is one digit short, so both break the rule. The passages go in
    // with position 2 first, so that reading them in order depends on sorting, not on insertion.
    raw.exec(R"sql(
INSERT INTO x_datasets (id, name, version, created_at, updated_at) VALUES (1, 'Mixed', 4, 1, 1);
INSERT INTO x_documents (id, dataset_id, name, kind, pages, unit, file, chars, described, created_at)
  VALUES (20, 1, 'report.pdf', 'document', 2, 'pages', NULL, 30, 1, 1),
         (21, 1, 'holiday.photo.JPG', 'image', NULL, NULL, '0123456789abcdef01234567.JPG', 0, 0, 1),
         (22, 1, 'odd.png', 'image', NULL, NULL, '../0123456789abcdef01234567.png', 0, 0, 1),
         (23, 1, 'short.png', 'image', NULL, NULL, '0123456789abcdef0123456.png', 0, 0, 1);
INSERT INTO x_passages (document_id, page, position, text, context) VALUES
  (20, 2, 2, 'third', 'report'), (20, 1, 0, 'first', 'report'), (20, 1, 1, 'second', 'report');
)sql");
}

struct DocumentsTest : ::testing::Test {
    App app;
    // Needs app to exist already, so the order of these two members matters.
    RawFile raw = app.raw();
    DocumentsTest() {
        seed(raw);
        // Opening an output stream doesn't create folders, so this has to come before the first
        // write_picture.
        std::filesystem::create_directories(app.store().files);
    }
    void write_picture(std::string_view name, std::string_view bytes) {
        // Binary mode keeps the bytes as given on every platform. The temporary stream closes at
        // the end of the statement, so the file is complete before the next command reads it.
        std::ofstream(app.store().files / std::string(name), std::ios::binary) << bytes;
    }
};

// A start below 0 becomes 0 and the limit is brought into 1 to 40. The total counts the document's
// passages whatever the page holds, so a start of 3 gives an empty list with total 3. An unknown
// document is an empty answer, not an error.
TEST_F(DocumentsTest, PagesAreClampedAndCountEveryPassage) {
    struct Case {
        std::string_view name;
        std::string_view payload;
        std::string reply;
    };
    // The expected replies are put together from these three fragments, so field order and spacing
    // must match the command's JSON exactly.
    const std::string p1 = R"({"documentId":20,"document":"report.pdf","page":1,"unit":"pages","text":"first"})";
    const std::string p2 = R"({"documentId":20,"document":"report.pdf","page":1,"unit":"pages","text":"second"})";
    const std::string p3 = R"({"documentId":20,"document":"report.pdf","page":2,"unit":"pages","text":"third"})";
    const std::string all = "{\"passages\":[" + p1 + "," + p2 + "," + p3 + "],\"total\":3}";
    const std::string first = "{\"passages\":[" + p1 + "],\"total\":3}";
    const std::string last_two = "{\"passages\":[" + p2 + "," + p3 + "],\"total\":3}";
    const Case cases[] = {
        {"a negative from reads from the start", R"({"documentId":20,"from":-5,"limit":2})",
         "{\"passages\":[" + p1 + "," + p2 + "],\"total\":3}"},
        {"limit 0 gives one", R"({"documentId":20,"from":0,"limit":0})", first},
        {"a negative limit gives one", R"({"documentId":20,"from":0,"limit":-3})", first},
        {"limit 1000 gives at most 40", R"({"documentId":20,"from":0,"limit":1000})", all},
        {"from counts passages", R"({"documentId":20,"from":1,"limit":5})", last_two},
        {"from past the end", R"({"documentId":20,"from":3,"limit":5})", R"({"passages":[],"total":3})"},
        {"no such document", R"({"documentId":99,"from":0,"limit":5})", R"({"passages":[],"total":0})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app.invoke("data_read_document", c.payload), c.reply) << c.name;
    // 45 passages: one page holds 40.
    for (int i = 0; i < 45; ++i)
        raw.exec("INSERT INTO x_passages (document_id, page, position, text) VALUES (23, NULL, " + std::to_string(i) +
                 ", 'p" + std::to_string(i) + "')");
    // Positions 0 to 39 fit, so the page must end at p39 while the total still says 45.
    const std::string page = app.invoke("data_read_document", R"({"documentId":23,"from":0,"limit":1000})");
    // The searched text includes the bracket that closes the list, which proves that p39 is the
    // last passage and not just one of them.
    EXPECT_NE(page.find("\"text\":\"p39\"}],\"total\":45}"), std::string::npos) << page;
}

TEST_F(DocumentsTest, ADescriptionReplacesThePicturesPassagesAndRaisesTheVersion) {
    EXPECT_EQ(app.invoke("data_document_text", R"({"documentId":21,"text":"  a beach at dusk\n\nwith two dogs  "})"),
              "null");
    // Moves the clock between the two descriptions, so the time checked below can only come from
    // the second.
    app.advance(1000);
    EXPECT_EQ(app.invoke("data_document_text", R"({"documentId":21,"text":"\t a red kite  "})"), "null");
    EXPECT_EQ(app.invoke("data_read_document", R"({"documentId":21,"from":0,"limit":40})"),
              R"({"passages":[{"documentId":21,"document":"holiday.photo.JPG","page":null,"unit":null,)"
              R"("text":"a red kite"}],"total":1})");
    // One row at position 0 is left of the two descriptions. The context is the name without its
    // last extension, so "holiday.photo.JPG" gives "holiday.photo".
    EXPECT_EQ(raw.rows("SELECT position, page IS NULL, context FROM x_passages WHERE document_id = 21"),
              std::vector<std::string>{"0|1|holiday.photo"});
    // The 10 is the length of "a red kite" once the surrounding tab and spaces are trimmed.
    EXPECT_EQ(raw.one("SELECT chars, described FROM x_documents WHERE id = 21"), "10|1");
    // Two stored descriptions take the version from 4 to 6, and updated_at is the clock's time
    // after the 1000 ms step.
    EXPECT_EQ(raw.one("SELECT version, updated_at FROM x_datasets WHERE id = 1"), "6|1700000001000");
    // The description is searchable by the picture's name too.
    EXPECT_NE(app.invoke("data_search", R"({"terms":["holiday"],"datasetIds":[1],"limit":5})").find("a red kite"),
              std::string::npos);
}

TEST_F(DocumentsTest, DescriptionsAreCheckedBeforeTheStoreIsTouched) {
    // Builds 20,000 characters in 40,000 bytes; a limit that counted bytes would refuse it.
    std::string exact;
    for (int i = 0; i < 20'000; ++i)
        exact += "é";  // two bytes each: characters are counted, not bytes
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view error;  // empty: stored
    };
    // The ideographic space U+3000 counts as blank too. The second text has three more characters
    // of white space around it and is still accepted, so the length is measured after trimming.
    const Case cases[] = {
        {"blank", " \t\r\n\u3000", "The description is empty"},
        {"20,000 characters", "  " + exact + "\n", ""},
        {"20,001 characters", exact + "e", "The description is too long"},
    };
    for (const auto& c : cases) {
        const std::string payload = R"({"documentId":21,"text":")" + c.text + "\"}";
        std::string escaped;
        // JSON doesn't allow raw control characters inside a string, so these three are escaped.
        // Quotes are left alone because the payload's own must stay and none of the texts contains
        // one.
        for (char ch : payload)
            escaped += ch == '\n' ? std::string("\\n") : ch == '\t' ? std::string("\\t") : ch == '\r' ? std::string("\\r") : std::string(1, ch);
        if (c.error.empty())
            EXPECT_EQ(app.invoke("data_document_text", escaped), "null") << c.name;
        else
            EXPECT_EQ(app.invoke_error("data_document_text", escaped), c.error) << c.name;
    }
    // One of the three texts was stored, hence a single step from version 4 to 5; the refused
    // third text left the 20,000 characters in place.
    EXPECT_EQ(raw.one("SELECT chars, version FROM x_documents d JOIN x_datasets s ON s.id = d.dataset_id "
                      "WHERE d.id = 21"),
              "20000|5");
}

TEST_F(DocumentsTest, ADocumentsTextIsNeverReplacedByADescription) {
    // The refusal depends on the row's kind, and the checks after it show that neither the
    // passages nor the version moved.
    EXPECT_EQ(app.invoke_error("data_document_text", R"({"documentId":20,"text":"oops"})"), "This isn't a picture");
    EXPECT_EQ(raw.rows("SELECT text FROM x_passages WHERE document_id = 20 ORDER BY position"),
              (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(raw.one("SELECT version FROM x_datasets"), "4");
    // For an id without a row the refusal comes from the database's foreign key and not from the
    // picture check.
    EXPECT_EQ(app.invoke_error("data_document_text", R"({"documentId":99,"text":"x"})"),
              "data storage error: FOREIGN KEY constraint failed");
}

TEST_F(DocumentsTest, PicturesAreAnsweredAsDataAddresses) {
    // The length is passed because the bytes contain a zero; without it the string would end after
    // the first three.
    const std::string bytes("\xFF\xD8\xFF\x00jpeg", 8);
    write_picture(kJpeg, bytes);
    // The stored extension is upper-case JPG and the type is still image/jpeg, so case doesn't
    // matter here.
    EXPECT_EQ(app.invoke("data_image", R"({"documentId":21})"),
              "\"data:image/jpeg;base64," + base64::encode(bytes) + "\"");
    // A four-letter extension passes the name rule, and this one is answered with the type
    // image/png.
    raw.exec("UPDATE x_documents SET file = '0123456789abcdef01234567.tiff' WHERE id = 21");
    write_picture("0123456789abcdef01234567.tiff", "abcd");
    EXPECT_EQ(app.invoke("data_image", R"({"documentId":21})"), "\"data:image/png;base64,YWJjZA==\"");

    struct Case {
        std::string_view name;
        std::string_view payload;
        std::string_view error;
    };
    // Row 24 breaks the rule by its extension's length alone; row 25 has a valid name but no file
    // behind it.
    raw.exec("INSERT INTO x_documents (id, dataset_id, name, kind, file, created_at) VALUES "
             "(24, 1, 'long.png', 'image', '0123456789abcdef01234567.abcdef', 1), "
             "(25, 1, 'gone.png', 'image', 'ffffffffffffffffffffffff.png', 1)");
    // A name that breaks the rule gets the same sentence as a document does. A valid name without
    // a file has its own sentence, and an unknown id fails in the database lookup.
    const Case cases[] = {
        {"a document", R"({"documentId":20})", "This isn't a picture"},
        {"a path in the name", R"({"documentId":22})", "This isn't a picture"},
        {"23 digits", R"({"documentId":23})", "This isn't a picture"},
        {"a six-letter extension", R"({"documentId":24})", "This isn't a picture"},
        {"the file is gone", R"({"documentId":25})", "The picture is no longer on this computer"},
        {"no such row", R"({"documentId":99})", "data storage error: Query returned no rows"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app.invoke_error("data_image", c.payload), c.error) << c.name;
}

TEST_F(DocumentsTest, DeletingRemovesTheRowThenAFileThatPassesTheRule) {
    write_picture(kJpeg, "x");
    // What a damaged row names outside the rule is never removed.
    write_picture("0123456789abcdef0123456.png", "keep");
    EXPECT_EQ(app.invoke("data_delete_document", R"({"documentId":21})"), "null");
    EXPECT_FALSE(std::filesystem::exists(app.store().files / std::string(kJpeg)));
    // The row goes although its file name breaks the rule, while the file of that name stays on
    // disk.
    EXPECT_EQ(app.invoke("data_delete_document", R"({"documentId":23})"), "null");
    EXPECT_TRUE(std::filesystem::exists(app.store().files / "0123456789abcdef0123456.png"));
    // Two deletions, so 4 has become 6.
    EXPECT_EQ(raw.one("SELECT version FROM x_datasets"), "6");
    // The document's passages and their index entries go with it.
    EXPECT_EQ(app.invoke("data_delete_document", R"({"documentId":20})"), "null");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM x_passages"), "0");
    // The full-text index is asked separately, since an empty x_passages alone wouldn't show that
    // its entries went too.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM x_passages_fts WHERE x_passages_fts MATCH 'first'"), "0");
    // Deleting the same document again is an error, unlike reading or pinning an unknown one, and
    // the version stays at 7.
    EXPECT_EQ(app.invoke_error("data_delete_document", R"({"documentId":20})"),
              "data storage error: Query returned no rows");
    EXPECT_EQ(raw.one("SELECT version FROM x_datasets"), "7");
    // A picture whose file is already gone still goes.
    EXPECT_EQ(app.invoke("data_delete_document", R"({"documentId":22})"), "null");
    // Row 22 was the last of the four seeded documents.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM x_documents"), "0");
}

TEST_F(DocumentsTest, PinningLeavesTheVersionAlone) {
    EXPECT_EQ(app.invoke("data_document_pin", R"({"documentId":20,"on":true})"), "null");
    EXPECT_EQ(raw.one("SELECT pinned FROM x_documents WHERE id = 20"), "1");
    EXPECT_EQ(app.invoke("data_document_pin", R"({"documentId":20,"on":false})"), "null");
    EXPECT_EQ(raw.one("SELECT pinned FROM x_documents WHERE id = 20"), "0");
    // Pinning an id without a row changes nothing and still answers null.
    EXPECT_EQ(app.invoke("data_document_pin", R"({"documentId":99,"on":true})"), "null");
    // Three pin calls and the version is still 4, so pinning does not count as a change of
    // content.
    EXPECT_EQ(raw.one("SELECT version FROM x_datasets"), "4");
}

}  // namespace
}  // namespace velmoran::datastore_test
