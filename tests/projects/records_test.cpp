// The records of AI file changes as the frontend sends them and as checkpoints store them: the Change
// reader's refusals, the Step and Manifest readers, and the manifest file's layout against a golden file.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/record.h"
#include "projects/changes.h"
#include "support/files.h"

namespace velmoran::project_changes {
namespace {

// Reads in two stages, syntax first and then the typed record, and the prefix of the answer names
// the stage that ended it. A read record is written out again, so the cases also pin the writer's
// key order and the leaving out of an empty `expected`. The refusals carry no line or column here,
// because `from_value` works on a value that is already parsed.
std::string read_change(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return "unparsable";
    auto change = json::from_value<Change>(*value);
    if (!change) return "refused: " + change.error().message;
    return "read: " + json::to_text(*change);
}

TEST(ChangeRecord, ReadsTheFourKindsInBothFormsAndRefusesWithTheReadersTexts) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // In the array form the tag comes first and is not counted: `["write","a"]` holds one field,
    // hence length 1, and `["folder","a",null]` holds two where one is expected. An unknown key
    // such as `extra` is skipped. `expected` may be left out of a write but not of a move, and the
    // tag is matched by case, so `Write` is refused.
    const Case cases[] = {
        // The tag may follow the fields; null and absent `expected` are none.
        {R"({"path":"a","text":"x","kind":"write"})", R"(read: {"kind":"write","path":"a","text":"x"})"},
        {R"({"kind":"write","path":"a","text":"x","expected":null})", R"(read: {"kind":"write","path":"a","text":"x"})"},
        {R"(["write","a","x",null])", R"(read: {"kind":"write","path":"a","text":"x"})"},
        {R"({"kind":"delete","path":"d"})", R"(read: {"kind":"delete","path":"d"})"},
        {R"({"kind":"move","from":"a","to":"b","expected":"h","extra":1})",
         R"(read: {"kind":"move","from":"a","to":"b","expected":"h"})"},
        {R"({"kind":"folder","path":"f"})", R"(read: {"kind":"folder","path":"f"})"},
        {R"({"kind":"move","from":"a","to":"b"})", "refused: missing field `expected`"},
        {R"({"kind":"write","path":"a"})", "refused: missing field `text`"},
        {R"({"kind":"Write","path":"a","text":""})",
         "refused: unknown variant `Write`, expected one of `write`, `folder`, `move`, `delete`"},
        {R"({"kind":3})", "refused: invalid type: integer `3`, expected variant identifier"},
        {R"({"path":"a"})", "refused: missing field `kind`"},
        {R"([])", "refused: missing field `kind`"},
        {R"("write")", "refused: invalid type: string \"write\", expected internally tagged enum Change"},
        {R"(["write","a"])", "refused: invalid length 1, expected struct variant Change::Write with 3 elements"},
        {R"(["folder","a",null])", "refused: invalid length 2, expected 1 element in sequence"},
        {R"({"kind":"write","path":1,"text":""})", "refused: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_change(c.text), c.expected) << c.text;
}

// Goes from the text straight to the record, unlike `read_change`, so a refusal ends with the line
// and column where the reader stood. Broken JSON would come out under the same "refused: " prefix.
std::string read_manifest(std::string_view text) {
    auto manifest = json::from_text<Manifest>(text);
    if (!manifest) return "refused: " + manifest.error().message;
    return "read: " + json::to_text(*manifest);
}

TEST(ManifestRecord, ReadsDefaultsAndRefusesNullFlagsRepeatsAndWrongShapes) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // An array fills a step by position: path, before, after, createdDir, trashedDir. So
    // `["a",null,"h",true]` gives `after` and `createdDir`, and the missing tail takes its
    // defaults, while `[]` fails because `path` has none. Null stands for none in `before`, but a
    // flag refuses it. Columns count from 1 to the last character read: in the null `undone` case
    // the word null fills columns 22 to 25.
    const Case cases[] = {
        {R"({"steps":[]})", R"(read: {"steps":[],"undone":false})"},
        {R"({"steps":[{"path":"a"}],"undone":true})", R"(read: {"steps":[{"path":"a"}],"undone":true})"},
        {R"({"steps":[["a"]]})", R"(read: {"steps":[{"path":"a"}],"undone":false})"},
        {R"({"steps":[["a",null,"h",true]]})", R"(read: {"steps":[{"path":"a","after":"h","createdDir":true}],"undone":false})"},
        {R"({"steps":[{"path":"a","before":null,"createdDir":false}]})", R"(read: {"steps":[{"path":"a"}],"undone":false})"},
        {R"([[]])", R"(read: {"steps":[],"undone":false})"},
        {R"({"steps":[],"undone":null})", "refused: invalid type: null, expected a boolean at line 1 column 25"},
        {R"({"steps":[{"path":"a","trashedDir":null}]})",
         "refused: invalid type: null, expected a boolean at line 1 column 39"},
        {R"({"steps":[{"path":"a","path":"b"}]})", "refused: duplicate field `path` at line 1 column 28"},
        {R"({"steps":[],"steps":[]})", "refused: duplicate field `steps` at line 1 column 19"},
        {R"({"steps":[{}]})", "refused: missing field `path` at line 1 column 12"},
        {R"({"undone":false})", "refused: missing field `steps` at line 1 column 16"},
        {R"({"steps":{}})", "refused: invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"steps":null})", "refused: invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"steps":[[]]})", "refused: invalid length 0, expected struct Step with 5 elements at line 1 column 12"},
        {R"([])", "refused: invalid length 0, expected struct Manifest with 2 elements at line 1 column 2"},
        {R"("x")", "refused: invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_manifest(c.text), c.expected) << c.text;
}

TEST(ManifestRecord, FileLayoutMatchesTheGoldenFileAndReadsBack) {
    Manifest manifest;
    // The four steps cover different sets of fields: a created folder, a file with both `before`
    // and `after`, a file with `after` alone, and a trashed folder. Fields left at their defaults
    // must stay out of the text, or the golden comparison breaks.
    manifest.steps.push_back(Step{.path = "src", .createdDir = true});
    manifest.steps.push_back(Step{.path = "src/main.ts", .before = "0", .after = sha256_hex("b")});
    manifest.steps.push_back(Step{.path = "src/new.ts", .after = sha256_hex("n")});
    manifest.steps.push_back(Step{.path = "old", .trashedDir = true});
    const std::string golden = velmoran::test::read_file(VELMORAN_TEST_FIXTURES "/checkpoints/manifest.json");
    // An empty golden text ends the test here with one plain failure instead of a row of follow-on
    // ones.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(manifest_text(manifest), golden);
    // Read by the reader, not only by the writer's own idea of the layout.
    auto back = json::from_text<Manifest>(golden);
    ASSERT_TRUE(back) << back.error().message;
    // Both records are compared through their compact text, so a field lost on the way back shows
    // up as a missing key.
    EXPECT_EQ(json::to_text(*back), json::to_text(manifest));
    // The layout of an empty manifest: two spaces of indent, an empty list on one line, and no
    // line break at the end.
    EXPECT_EQ(manifest_text(Manifest{}), "{\n  \"steps\": [],\n  \"undone\": false\n}");
    // After an undo only `undone` differs.
    back->undone = true;
    std::string expected = golden;
    // `undone` is the last key, so the last "false" in the text is its value; a search from the
    // front could hit a flag of a step instead. Five characters give way to four.
    expected.replace(expected.rfind("false"), 5, "true");
    EXPECT_EQ(manifest_text(*back), expected);
}

TEST(CheckpointIds, RefuseEverythingButTheirCharactersBeforeJoining) {
    // A project id takes ASCII letters and digits only. The separator and the dots matter most,
    // since the id becomes one path component: ".." would climb out of the checkpoints folder.
    for (std::string_view id : {"", "a-b", "a_b", "a/b", "..", "a.b", "é"})
        EXPECT_EQ(checkpoints_dir("/data", id).error().message, "Unknown project.") << id;
    EXPECT_EQ(checkpoints_dir("/data", "Ab9").value(), "/data/checkpoints/Ab9");
    // Checkpoint ids go through a check of their own with its own text. It allows the hyphen,
    // which a project id may not hold, because the ids made below contain one.
    for (std::string_view id : {"", "a/b", "a.b", "..", "a_b", "a\\b"})
        EXPECT_EQ(checkpoint_dir("/c", id).error().message, "Unknown checkpoint.") << id;
    EXPECT_EQ(checkpoint_dir("/c", "0001-ab").value(), "/c/0001-ab");
    // 13 digits at least, zero-padded; a clock before 1970 counts as 0.
    const std::string id = checkpoint_id(42);
    EXPECT_EQ(id.substr(0, 14), "0000000000042-");
    // 13 digits, one hyphen and 8 hexadecimal characters make 22.
    EXPECT_EQ(id.size(), 22u);
    // The search starts at index 14, just past the hyphen, so only the tail is held to lower-case
    // hexadecimal.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 14), std::string::npos);
    EXPECT_EQ(checkpoint_id(-5).substr(0, 14), "0000000000000-");
    // The 13 digits are a minimum width, not a cut: a 14-digit time keeps all its digits and the
    // hyphen moves to index 14.
    EXPECT_EQ(checkpoint_id(12345678901234).substr(0, 15), "12345678901234-");
}

}  // namespace
}  // namespace velmoran::project_changes
