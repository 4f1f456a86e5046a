// project_undo on the headless app: round trips that leave every byte and mode as it was, the conflict
// tests against what the changes left, force, notes, and the checkpoints that can't be undone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "projects/changes_support.h"

namespace velmoran::projects::test {
namespace {

using velmoran::test::read_file;
namespace pc = velmoran::project_changes;

using ProjectUndo = ChangesTree;

// A small tree with an executable, a nested folder and a file deep down.
void fixture_tree(const fs::path& project) {
    // Contents and modes are picked so that a careless restore shows: main.ts ends in CRLF, which
    // a line-ending conversion would alter, while run.sh is 0755 and notes.txt 0600, which a
    // rewrite with default modes would lose. The tests below hash these same literals, so a text
    // changed here must change there too.
    put(project / "README.md", "# app\n");
    put(project / "bin/run.sh", "#!/bin/sh\necho run\n");
    ::chmod((project / "bin/run.sh").c_str(), 0755);
    put(project / "src/main.ts", "export const x = 1;\r\n");
    put(project / "src/lib/util.ts", "export {};\n");
    put(project / "notes.txt", "keep me\n");
    ::chmod((project / "notes.txt").c_str(), 0600);
}

// Takes a digest, applies one batch, undoes it without force and compares digests. The batch mixes
// writes over old files, a write of a new one, a new folder, a move and deletes, so a single round
// trip runs the way back for each of them.
TEST_F(ProjectUndo, ApplyThenUndoLeavesEveryByteAndModeAsItWas) {
    fixture_tree(project);
    const std::string id = open();
    const auto before = tree_digest(project);
    // The `expected` hashes are of the contents on disk before the batch. intro.md and inner sit
    // below folders that don't exist yet, so the batch also makes docs, docs/guide and empty, and
    // the undo has to take those away too.
    const std::string cp = checkpoint_of(apply(
        id, R"([{"kind":"write","path":"src/main.ts","text":"changed\n","expected":")" +
                hash_of("export const x = 1;\r\n") + R"("},)"
            R"({"kind":"write","path":"bin/run.sh","text":"#!/bin/sh\necho new\n","expected":")" +
                hash_of("#!/bin/sh\necho run\n") + R"("},)"
            R"({"kind":"write","path":"docs/guide/intro.md","text":"intro"},)"
            R"({"kind":"folder","path":"empty/inner"},)"
            R"({"kind":"move","from":"src/lib/util.ts","to":"src/util.ts","expected":")" + hash_of("export {};\n") +
            R"("},)"
            R"({"kind":"delete","path":"notes.txt","expected":")" + hash_of("keep me\n") + R"("},)"
            R"({"kind":"delete","path":"README.md","expected":")" + hash_of("# app\n") + R"("}])"));
    // Without this check an apply that did nothing would pass the round trip.
    EXPECT_NE(tree_digest(project), before);
    EXPECT_EQ(undo(id, cp, false), R"({"done":true,"conflicts":[],"notes":[]})");
    EXPECT_EQ(tree_digest(project), before);
    EXPECT_TRUE(files_ending(project, ".velmoran-tmp").empty());
    // A checkpoint works once: the second call is turned down although the tree is back at its
    // start, and the digest after it shows that the refusal touched nothing.
    EXPECT_EQ(undo(id, cp, false), "rejected: These changes were already undone.");
    EXPECT_EQ(tree_digest(project), before);
}

// Four steps are applied and three of them disturbed afterwards, one for each conflict reason.
// added.txt is left alone, so it is missing from the conflicts but still has to be undone once the
// undo is forced.
TEST_F(ProjectUndo, ConflictsStopItUnlessForced) {
    fixture_tree(project);
    const std::string id = open();
    const auto before = tree_digest(project);
    const std::string cp = checkpoint_of(apply(
        id, R"([{"kind":"write","path":"src/main.ts","text":"changed\n","expected":")" +
                hash_of("export const x = 1;\r\n") + R"("},)"
            R"({"kind":"write","path":"added.txt","text":"added"},)"
            R"({"kind":"write","path":"gone.txt","text":"gone"},)"
            R"({"kind":"delete","path":"notes.txt","expected":")" + hash_of("keep me\n") + R"("}])"));
    put(project / "src/main.ts", "the user's edit\n");
    ::unlink((project / "gone.txt").c_str());
    // The batch deleted notes.txt, so a new file under that name stands where the old bytes have
    // to go.
    put(project / "notes.txt", "taken again");
    // A file put back over one that stands there keeps the standing file's mode.
    ::chmod((project / "notes.txt").c_str(), 0600);
    // The conflicts follow the order of the steps, and the same list comes back from the refused
    // and from the forced undo.
    const std::string conflicts = R"([{"path":"src/main.ts","reason":"it changed since the changes were applied"},)"
                                  R"({"path":"gone.txt","reason":"it was deleted since"},)"
                                  R"({"path":"notes.txt","reason":"a file with this name was created since"}])";
    // Digest and manifest are both taken after the user's edits: a refused undo must leave the
    // project as the user made it and the checkpoint unmarked, or the forced call further down
    // would be rejected as already undone.
    const auto edited = tree_digest(project);
    const std::string manifest = read_file(checkpoints(id) / cp / "manifest.json");
    EXPECT_EQ(undo(id, cp, false), R"({"done":false,"conflicts":)" + conflicts + R"(,"notes":[]})");
    EXPECT_EQ(tree_digest(project), edited);
    EXPECT_EQ(read_file(checkpoints(id) / cp / "manifest.json"), manifest);
    // Forced: old bytes back, the created file to the Trash, the new notes.txt overwritten by its blob.
    EXPECT_EQ(undo(id, cp, true), R"({"done":true,"conflicts":)" + conflicts + R"(,"notes":[]})");
    EXPECT_EQ(tree_digest(project), before);
    // A file that the changes created is moved out, not destroyed, so its content can still be got
    // back.
    EXPECT_EQ(read_file(trash_files() / "added.txt"), "added");
    // Only `undone` changed in the manifest.
    std::string undone = manifest;
    // `undone` is written after the steps, so the last "false" in the text is its value. The rest
    // of the manifest has to stay the same byte for byte.
    undone.replace(undone.rfind("false"), 5, "true");
    EXPECT_EQ(read_file(checkpoints(id) / cp / "manifest.json"), undone);
}

// Covers the two things an undo reports instead of doing: bringing back a deleted folder, which
// went to the Trash whole, and removing a created folder that has since got other files. Neither
// counts as a conflict, so the unforced undo still ends with done true.
TEST_F(ProjectUndo, NotesForKeptFoldersAndFoldersInTheTrash) {
    put(project / "old/x.txt", "x");
    const std::string id = open();
    const std::string cp = checkpoint_of(apply(id, R"([{"kind":"folder","path":"made/inner"},)"
                                                   R"({"kind":"delete","path":"old"}])"));
    EXPECT_EQ(read_file(trash_files() / "old/x.txt"), "x");
    // One folder change gives two steps, since made had to be created for made/inner. The parent
    // comes first, so the undo has to work backwards to find made/inner gone before it tries made.
    // The notes show that order: old, the last step, is noted before made, the first.
    EXPECT_EQ(read_file(checkpoints(id) / cp / "manifest.json"),
              pc::manifest_text(pc::Manifest{{pc::Step{.path = "made", .createdDir = true},
                                              pc::Step{.path = "made/inner", .createdDir = true},
                                              pc::Step{.path = "old", .trashedDir = true}},
                                             false}));
    put(project / "made/user.txt", "u");
    EXPECT_EQ(undo(id, cp, false),
              R"({"done":true,"conflicts":[],"notes":["Restore the folder old from the Trash.",)"
              R"("The folder made was kept: it has other files in it."]})");
    EXPECT_FALSE(fs::exists(project / "made/inner"));
    EXPECT_EQ(read_file(project / "made/user.txt"), "u");
}

// Nearly all calls here are forced, to show that force overrides conflicts only and not a bad
// name, a missing checkpoint or a damaged manifest.
TEST_F(ProjectUndo, CheckpointsThatCantBeUndone) {
    const std::string id = open();
    fs::create_directories(root / "other");
    // The second project is real but never had changes applied, so a checkpoint name taken from
    // the first one isn't found under its id.
    const std::string other = open(root / "other");
    const std::string cp = checkpoint_of(apply(id, R"([{"kind":"write","path":"a.txt","text":"a"}])"));
    struct Case {
        std::string project;
        std::string checkpoint;
        std::string expected;
    };
    // The first three names don't have the form of a checkpoint name and are refused as unknown.
    // The last two are well formed but lead to no checkpoint in that project, which gives the
    // other message.
    const Case cases[] = {
        {id, "../" + cp, "rejected: Unknown checkpoint."},
        {id, cp + ".x", "rejected: Unknown checkpoint."},
        {id, "", "rejected: Unknown checkpoint."},
        {other, cp, "rejected: This change can't be undone any more (its checkpoint is gone)."},
        {id, "0000000000001-abcdef01", "rejected: This change can't be undone any more (its checkpoint is gone)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(undo(c.project, c.checkpoint, true), c.expected) << c.checkpoint;
    EXPECT_EQ(undo("nosuchproject", cp, true), "rejected: This project isn't in the list any more.");
    const fs::path dir = checkpoints(id) / cp;
    // In turn: JSON that is cut off, an `undone` that is null instead of a boolean, and a manifest
    // without `steps`. Each one overwrites the manifest of the real checkpoint, as do the cases
    // after the loop.
    for (std::string_view damaged : {"{", R"({"steps":[{"path":"a.txt"}],"undone":null})", R"({"undone":false})"}) {
        velmoran::test::write_file(dir / "manifest.json", damaged);
        EXPECT_EQ(undo(id, cp, true), "rejected: The checkpoint is damaged.") << damaged;
    }
    EXPECT_EQ(read_file(project / "a.txt"), "a");
    // An edited manifest that points outside the project, or at no blob, is refused, not followed.
    velmoran::test::write_file(dir / "manifest.json", R"({"steps":[{"path":"../escape.txt","before":"0"}],"undone":false})");
    EXPECT_EQ(undo(id, cp, true), "rejected: Paths stay inside the project: \"..\" isn't allowed.");
    velmoran::test::write_file(dir / "manifest.json", R"({"steps":[{"path":"a.txt","before":"../../x"}],"undone":false})");
    // `before` names the blob with the old bytes. A value with path parts is refused by its form,
    // while "7" in the next case passes as a name and fails only when no such blob is found.
    EXPECT_EQ(undo(id, cp, true), "rejected: The checkpoint is damaged: \"../../x\" is no blob name");
    velmoran::test::write_file(dir / "manifest.json", R"({"steps":[{"path":"a.txt","before":"7"}],"undone":false})");
    EXPECT_EQ(undo(id, cp, true), "rejected: The checkpoint is damaged: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
    // A checkpoint with no steps undoes to nothing and is marked.
    velmoran::test::write_file(dir / "manifest.json", R"({"steps":[],"undone":false})");
    EXPECT_EQ(undo(id, cp, false), R"({"done":true,"conflicts":[],"notes":[]})");
    // The input was compact JSON, so the indented text shows that the manifest was written anew
    // with the flag set, even though there was nothing to undo.
    EXPECT_EQ(read_file(dir / "manifest.json"), "{\n  \"steps\": [],\n  \"undone\": true\n}");
}

// The file behind the link has the same bytes that the changes left, so a comparison of contents
// would find no conflict. Only the check of where the path leads can stop the undo from taking
// away a file outside the project, and force doesn't switch that check off.
TEST_F(ProjectUndo, ARevertThroughAFolderSinceReplacedByALinkIsRefused) {
    fs::create_directories(root / "elsewhere");
    const std::string id = open();
    const std::string cp = checkpoint_of(apply(id, R"([{"kind":"write","path":"sub/a.txt","text":"a"}])"));
    fs::remove_all(project / "sub");
    fs::create_symlink(root / "elsewhere", project / "sub");
    put(root / "elsewhere/a.txt", "a");
    EXPECT_EQ(undo(id, cp, true), "rejected: \"sub/a.txt\" leads outside the project folder.");
    EXPECT_EQ(read_file(root / "elsewhere/a.txt"), "a");
}

}  // namespace
}  // namespace velmoran::projects::test
