// project_apply and project_stat on the headless app over trees in /tmp: the count and check phases,
// execution with its steps and blobs, rollback (also when the Trash fails), pruning, and the write-path
// rules; answers compared whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "projects/changes_support.h"

namespace velmoran::projects::test {
namespace {

using velmoran::test::read_file;
namespace pc = velmoran::project_changes;

using ProjectApply = ChangesTree;

// The size of the list is judged as a whole, so both an empty list and one change over the limit
// of 200 get their own text. Besides the project, the test looks for the checkpoints folder,
// because an apply that goes through leaves one there.
TEST_F(ProjectApply, CountsChangesBeforeLookingAtAny) {
    const std::string id = open();
    EXPECT_EQ(apply(id, "[]"), "rejected: There are no changes to apply.");
    // The list is built as text, with a comma before each item but the first and the closing
    // bracket added at the call. The loop runs from 0 to 200, which makes 201 valid folder
    // changes, so the count is the sole reason to refuse them.
    std::string many = "[";
    for (int i = 0; i < 201; ++i)
        many += std::string(i ? "," : "") + R"({"kind":"folder","path":"f)" + std::to_string(i) + "\"}";
    EXPECT_EQ(apply(id, many + "]"), "rejected: 201 changes is more than can be reviewed at once (200).");
    EXPECT_TRUE(fs::is_empty(project));
    EXPECT_FALSE(fs::exists(checkpoints(id)));
    // A malformed change is refused by the reader and touches nothing.
    EXPECT_EQ(apply(id, R"([{"kind":"write","path":"a.txt","text":"x"},{"kind":"move","from":"a.txt","to":"b"}])"),
              "rejected: invalid args `changes` for command `project_apply`: missing field `expected`");
    EXPECT_TRUE(fs::is_empty(project));
}

// A conflict doesn't stop the check phase: it goes on through the list and gathers the reasons in
// the order of the changes. The 14 changes here give 14 conflicts, but not one apiece: the folder
// change on an existing folder gives none, while the move from gone.txt onto dir/b.txt gives two,
// first for its source and then for its target.
TEST_F(ProjectApply, ConflictsAreReportedInOrderAndTouchNothing) {
    put(project / "a.txt", "a");
    put(project / "dir/b.txt", "b");
    fs::create_directories(project / "folder");
    const std::string id = open();
    const auto before = tree_digest(project);
    const std::string big(pc::kMaxTextBytes + 1, 'x');
    // What `expected` holds decides the reason. Left out of a write, it means that no file should
    // be there; left out of a delete, it means a folder, so deleting a.txt answers that it is a
    // file now. The comparison is exact: the hash of "A" doesn't fit a file holding "a", and
    // "Folder" doesn't fit a folder, whose fingerprint is the word "folder" in lower case.
    const std::string changes = std::string("[") +
        R"({"kind":"write","path":"new.txt","text":")" + big + R"("},)" +  // over 2 MB, not even resolved
        R"({"kind":"write","path":"a.txt","text":"n"},)" +                  // exists, none expected
        R"({"kind":"write","path":"folder","text":"n"},)" +                 // a folder stands there
        R"({"kind":"write","path":"gone.txt","text":"n","expected":")" + hash_of("g") + R"("},)" +
        R"({"kind":"write","path":"a.txt","text":"n","expected":")" + hash_of("other") + R"("},)" +
        R"({"kind":"write","path":"folder","text":"n","expected":")" + hash_of("f") + R"("},)" +
        R"({"kind":"folder","path":"a.txt"},)" +
        R"({"kind":"folder","path":"folder"},)" +                           // an existing folder is fine
        R"({"kind":"move","from":"gone.txt","to":"dir/b.txt","expected":"x"},)" +
        R"({"kind":"move","from":"a.txt","to":"c.txt","expected":")" + hash_of("A") + R"("},)" +
        R"({"kind":"delete","path":"gone.txt"},)" +
        R"({"kind":"delete","path":"a.txt"},)" +
        R"({"kind":"delete","path":"a.txt","expected":")" + hash_of("A") + R"("},)" +
        R"({"kind":"delete","path":"folder","expected":"Folder"})" + "]";
    EXPECT_EQ(apply(id, changes),
              R"({"conflicts":[)"
              R"({"path":"new.txt","reason":"it is over 2 MB"},)"
              R"({"path":"a.txt","reason":"a file with this name was created meanwhile"},)"
              R"({"path":"folder","reason":"a file with this name was created meanwhile"},)"
              R"({"path":"gone.txt","reason":"it was deleted meanwhile"},)"
              R"({"path":"a.txt","reason":"it changed since the AI read it"},)"
              R"({"path":"folder","reason":"it changed since the AI read it"},)"
              R"({"path":"a.txt","reason":"a file has this name"},)"
              R"({"path":"gone.txt","reason":"it was deleted meanwhile"},)"
              R"({"path":"dir/b.txt","reason":"something with this name is already there"},)"
              R"({"path":"a.txt","reason":"it changed since the AI read it"},)"
              R"({"path":"gone.txt","reason":"it was deleted meanwhile"},)"
              R"({"path":"a.txt","reason":"it is a file now, not a folder"},)"
              R"({"path":"a.txt","reason":"it changed since the AI read it"},)"
              R"({"path":"folder","reason":"it changed since the AI read it"}]})");
    // The digest taken before the call is compared with one taken after it, so a change that was
    // made in spite of the conflicts would show, such as the harmless folder one.
    EXPECT_EQ(tree_digest(project), before);
    EXPECT_FALSE(fs::exists(checkpoints(id)));
    // Exactly 2 MiB is no conflict.
    const std::string limit(pc::kMaxTextBytes, 'y');
    // The reply carries a checkpoint id that can't be known beforehand, so the test looks for the
    // key and not for the whole answer. Reading the file back then proves that the full text of
    // kMaxTextBytes arrived.
    EXPECT_NE(apply(id, R"([{"kind":"write","path":"big.txt","text":")" + limit + R"("}])").find("checkpoint"),
              std::string::npos);
    EXPECT_EQ(read_file(project / "big.txt"), limit);
}

// A refused path differs from a conflict: it ends the call with one error text instead of adding
// to a list. The links matter because the path is judged by where it leads as well as by how it is
// written: "h/pre-commit" looks harmless but lands in .git/hooks.
TEST_F(ProjectApply, RefusedPathsEndTheCallBeforeAnythingIsTouched) {
    put(project / "a.txt", "a");
    fs::create_directories(project / ".git/hooks");
    // The targets differ on purpose: "h" leads into .git, "out" to the folder above the project,
    // and "self" back to the project folder. Each needs another refusal, and a check of the path's
    // text alone would let all three through.
    fs::create_symlink(".git/hooks", project / "h");
    fs::create_symlink(root, project / "out");
    fs::create_symlink(".", project / "self");
    const std::string id = open();
    const auto before = tree_digest(project);
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"", "rejected: Give a path inside the project, not the project folder itself."},
        {"./", "rejected: Give a path inside the project, not the project folder itself."},
        {".GIT/config", "rejected: Git's own files (.git) aren't changed."},
        {"src/.Git/x", "rejected: Git's own files (.git) aren't changed."},
        // Through a link the sent path shows no ".git", but the hook would run at the next commit.
        {"h/pre-commit", "rejected: Git's own files (.git) aren't changed."},
        {"out/x.txt", "rejected: \"out/x.txt\" leads outside the project folder."},
        {"out", "rejected: \"out\" leads outside the project folder."},
        // A link to the project itself is the project folder: deleting it must not take the project.
        {"self", "rejected: Give a path inside the project, not the project folder itself."},
        {"../x", "rejected: Paths stay inside the project: \"..\" isn't allowed."},
        {"/etc/x", "rejected: \"/etc/x\" isn't inside the project: give a path relative to the project folder, "
                   "like \"src/main.ts\"."},
    };
    for (const auto& c : cases) {
        // A refusal in a later change still ends the call: the first change is not made.
        const std::string changes = R"([{"kind":"write","path":"first.txt","text":"1"},)"
                                    R"({"kind":"write","path":)" + json_text(c.path) + R"(,"text":"x"}])";
        // The refused path stands second, after a valid write. If paths were resolved while
        // executing, first.txt would already be on disk when the refusal came, and the digest
        // after the loop would differ.
        EXPECT_EQ(apply(id, changes), c.expected) << c.path;
        // project_stat has to give the same text for the same path, so a change to the path rules
        // that reaches one of the two commands and not the other fails here.
        EXPECT_EQ(call("project_stat", id, "\"path\":" + json_text(c.path)), c.expected) << c.path;
    }
    EXPECT_EQ(tree_digest(project), before);
    EXPECT_FALSE(fs::exists(checkpoints(id)));
}

// One apply covers a replaced file, a new file in new folders, a move into a new folder, and a
// file that is created and then replaced within the same list. The order of the steps matters,
// since a rollback walks them backwards: folders are recorded before what goes into them, and a
// move records its target before its source.
TEST_F(ProjectApply, RecordsStepsAndBlobsInTheManifest) {
    put(project / "a.txt", "old a");
    put(project / "m.txt", "moved");
    ::chmod((project / "m.txt").c_str(), 0755);
    const std::string id = open();
    const std::string reply = apply(
        id, R"([{"kind":"write","path":"a.txt","text":"new a","expected":")" + hash_of("old a") + R"("},)"
            R"({"kind":"write","path":"x/y/z.txt","text":"z"},)"
            R"({"kind":"move","from":"m.txt","to":"n/m2.txt","expected":")" + hash_of("moved") + R"("},)"
            R"({"kind":"write","path":"twice.txt","text":"one"},)"
            R"({"kind":"write","path":"twice.txt","text":"two"}])");
    const std::string cp = checkpoint_of(reply);
    // The id holds the time and a changing part, so the expected reply is rebuilt around the id
    // found in it. Comparing the whole text still shows that nothing else is in the answer.
    EXPECT_EQ(reply, R"({"checkpoint":")" + cp + R"(","conflicts":[]})");
    const fs::path dir = checkpoints(id) / cp;
    // Both writes of the one new file passed the check; the second's blob holds the first's text. Blobs
    // are named by the step count when taken.
    EXPECT_EQ(read_file(dir / "manifest.json"),
              pc::manifest_text(pc::Manifest{
                  {pc::Step{.path = "a.txt", .before = "0", .after = hash_of("new a")},
                   pc::Step{.path = "x", .createdDir = true},
                   pc::Step{.path = "x/y", .createdDir = true},
                   pc::Step{.path = "x/y/z.txt", .after = hash_of("z")},
                   pc::Step{.path = "n", .createdDir = true},
                   pc::Step{.path = "n/m2.txt", .after = hash_of("moved")},
                   pc::Step{.path = "m.txt", .before = "4"},
                   pc::Step{.path = "twice.txt", .after = hash_of("one")},
                   pc::Step{.path = "twice.txt", .before = "8", .after = hash_of("two")}},
                  false}));
    // The numbers can be traced through the manifest. a.txt is saved with no step recorded yet, so
    // its blob is 0. Its own step and the three for x, x/y and x/y/z.txt make four, so the moved
    // file is saved as 4, before the folder n is recorded. Four more steps, up to the first write
    // of twice.txt, give 8.
    EXPECT_EQ(read_file(dir / "blobs/0"), "old a");
    EXPECT_EQ(read_file(dir / "blobs/4"), "moved");
    EXPECT_EQ(read_file(dir / "blobs/8"), "one");
    EXPECT_EQ(read_file(project / "twice.txt"), "two");
    EXPECT_FALSE(fs::exists(project / "m.txt"));
    struct stat st {};
    ASSERT_EQ(::stat((project / "n/m2.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a moved file keeps its mode";
    // Writes go through a temporary name next to the target. One left in the tree would mean that
    // a write didn't finish with its rename or its cleanup.
    EXPECT_TRUE(files_ending(project, ".velmoran-tmp").empty());
}

// Mode 0750 isn't what a newly created file would normally get, so finding it afterwards shows
// that it was carried over from the replaced file. The mask 07777 also takes in the set-id and
// sticky bits, so a stray one would fail the test.
TEST_F(ProjectApply, KeepsTheModeOfAReplacedFile) {
    put(project / "run.sh", "#!/bin/sh\n");
    ::chmod((project / "run.sh").c_str(), 0750);
    const std::string id = open();
    checkpoint_of(apply(id, R"([{"kind":"write","path":"run.sh","text":"#!/bin/sh\necho\n","expected":")" +
                                hash_of("#!/bin/sh\n") + R"("}])"));
    struct stat st {};
    ASSERT_EQ(::stat((project / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(read_file(project / "run.sh"), "#!/bin/sh\necho\n");
}

// The fingerprint "folder" fits src, so the check phase lets the move pass. Execution then reads
// the source as a file and gets error 21. By that time keep.txt has already been rewritten, so an
// equal digest proves that the rollback put it back. The checkpoint is dropped as well, since
// nothing is left to undo.
TEST_F(ProjectApply, AFolderMoveFailsInExecutionAndChangesNothing) {
    put(project / "src/a.txt", "a");
    put(project / "keep.txt", "k");
    const std::string id = open();
    const auto before = tree_digest(project);
    EXPECT_EQ(apply(id, R"([{"kind":"write","path":"keep.txt","text":"K","expected":")" + hash_of("k") + R"("},)"
                        R"({"kind":"move","from":"src","to":"lib/src","expected":"folder"}])"),
              "rejected: \"src\" can't be read: Is a directory (os error 21) Nothing was changed.");
    EXPECT_EQ(tree_digest(project), before);
    EXPECT_TRUE(checkpoint_names(id).empty());
    EXPECT_TRUE(files_ending(project, ".velmoran-tmp").empty());
}

// The failure has to come from execution, after two writes have succeeded. The rollback then has
// two kinds of work: one.txt gets its old text from its blob, and new/two.txt, which didn't exist
// before, is taken away. The changes behind the failing one, four.txt and five, must not be
// started at all.
TEST_F(ProjectApply, ATooLongNameFailsTheThirdWriteAndTheFirstTwoAreReverted) {
    put(project / "one.txt", "1");
    const std::string id = open();
    const auto before = tree_digest(project);
    // 240 bytes fit a name, but not its temporary name (".{name}.{8 hex}.velmoran-tmp" > NAME_MAX).
    const std::string long_name(240, 'l');
    // For this name the temporary one has 1 + 240 + 1 + 8 + 13 = 263 bytes, over the 255 that
    // Linux allows, while the 240 bytes of the final name are within it. A name that was itself
    // too long could fail earlier and leave nothing to roll back.
    const std::string reply =
        apply(id, R"([{"kind":"write","path":"one.txt","text":"ONE","expected":")" + hash_of("1") + R"("},)"
                  R"({"kind":"write","path":"new/two.txt","text":"2"},)"
                  R"({"kind":"write","path":")" + long_name + R"(","text":"3"},)"
                  R"({"kind":"write","path":"four.txt","text":"4"},)"
                  R"({"kind":"folder","path":"five"}])");
    EXPECT_EQ(reply, "rejected: \"" + (project / long_name).string() +
                         "\" couldn't be written: File name too long (os error 36) Nothing was changed.");
    EXPECT_EQ(tree_digest(project), before);
    EXPECT_TRUE(checkpoint_names(id).empty());
    EXPECT_TRUE(files_ending(project, ".velmoran-tmp").empty());
    // The new file went to the Trash of this test's own data folder.
    EXPECT_EQ(read_file(trash_files() / "two.txt"), "2");
}

TEST_F(ProjectApply, ATrashFailingInRollbackKeepsTheCheckpointForAForcedUndo) {
    put(project / "one.txt", "1");
    const std::string id = open();
    const auto before = tree_digest(project);
    // The number picks the move to the Trash that fails. No change in this list deletes anything,
    // so the first such move is made by the rollback, when it takes the newly written two.txt
    // away.
    ChosenTrash trash({1});
    const std::string long_name(240, 'l');
    const auto changes = json::from_value<std::vector<pc::Change>>(*json::parse(
        R"([{"kind":"write","path":"one.txt","text":"ONE","expected":")" + hash_of("1") + R"("},)"
        R"({"kind":"write","path":"two.txt","text":"2"},)"
        R"({"kind":"write","path":")" + long_name + R"(","text":"3"}])"));
    ASSERT_TRUE(changes);
    // Calling apply_changes directly lets the test hand in a fixed clock and the failing Trash,
    // which the command would take from the app. The env points at `trash`, which therefore has to
    // outlive the call.
    pc::Env env{[] { return std::int64_t{1'700'000'000'000}; }, &trash};
    auto applied = pc::apply_changes(project, checkpoints(id), *changes, env);
    ASSERT_FALSE(applied);
    const auto names = checkpoint_names(id);
    ASSERT_EQ(names.size(), 1u);
    // Two errors are joined in one message: the write that started the rollback, and the Trash
    // that stopped it. It also names the checkpoint, which the user needs for the forced undo, so
    // the checkpoint must not be removed on this path.
    EXPECT_EQ(applied.error().message,
              "\"" + (project / long_name).string() + "\" couldn't be written: File name too long (os error 36) "
              "Not everything could be put back (\"" + (project / "two.txt").string() +
              "\" couldn't be moved to the Trash: the Trash is out of order). The earlier contents are kept in "
              "checkpoint " + names[0] + ": undo it (with force) to finish.");
    // The walk stopped at two.txt: one.txt still holds the new text, and its blob is kept.
    EXPECT_EQ(read_file(project / "one.txt"), "ONE");
    EXPECT_EQ(read_file(checkpoints(id) / names[0] / "blobs/0"), "1");
    // The manifest holds the two writes that succeeded and no step for the long name, since that
    // write failed. It has to be on disk even though the apply failed, because the undo below
    // works from it.
    EXPECT_EQ(read_file(checkpoints(id) / names[0] / "manifest.json"),
              pc::manifest_text(pc::Manifest{{pc::Step{.path = "one.txt", .before = "0", .after = hash_of("ONE")},
                                              pc::Step{.path = "two.txt", .after = hash_of("2")}},
                                             false}));
    // The failing Trash was given to the apply above and not to this undo. So two.txt can be moved
    // away now, and one.txt gets its old text from blob 0.
    EXPECT_EQ(undo(id, names[0], true), R"({"done":true,"conflicts":[],"notes":[]})");
    EXPECT_EQ(tree_digest(project), before);
    EXPECT_TRUE(files_ending(project, ".velmoran-tmp").empty());
}

// The first move to the Trash succeeds and the second fails, so a.txt is already gone when the
// error comes. Its content was saved as a blob before the delete, and the rollback writes it back
// from there without needing the Trash.
TEST_F(ProjectApply, AFailedTrashMoveInExecutionIsRolledBack) {
    put(project / "a.txt", "a");
    put(project / "b.txt", "b");
    const std::string id = open();
    const auto before = tree_digest(project);
    ChosenTrash trash({2});
    const auto changes = json::from_value<std::vector<pc::Change>>(*json::parse(
        R"([{"kind":"delete","path":"a.txt","expected":")" + hash_of("a") + R"("},)"
        R"({"kind":"delete","path":"b.txt","expected":")" + hash_of("b") + R"("}])"));
    ASSERT_TRUE(changes);
    pc::Env env{[] { return std::int64_t{1'700'000'000'000}; }, &trash};
    auto applied = pc::apply_changes(project, checkpoints(id), *changes, env);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "\"" + (project / "b.txt").string() +
                                           "\" couldn't be moved to the Trash: the Trash is out of order "
                                           "Nothing was changed.");
    // a.txt came back from its blob.
    EXPECT_EQ(tree_digest(project), before);
    EXPECT_TRUE(checkpoint_names(id).empty());
}

TEST_F(ProjectApply, AManifestThatCantBeWrittenLeavesTheChangesAndSaysUndoWontWork) {
    // The checkpoints folder inside the project, so that the change itself takes it away mid-apply.
    fs::create_directories(project / "cps");
    put(project / "a.txt", "a");
    const auto changes = json::from_value<std::vector<pc::Change>>(*json::parse(
        R"([{"kind":"write","path":"a.txt","text":"A","expected":")" + hash_of("a") + R"("},)"
        R"({"kind":"delete","path":"cps"}])"));
    ASSERT_TRUE(changes);
    // The manifest is saved after the last change. By then the delete has taken cps away, along
    // with the blob of a.txt, so saving fails with error 2. This is the one failure here that
    // keeps the changes: the error has to say both that they were written and that they can't be
    // undone.
    pc::Env env{[] { return std::int64_t{1'700'000'000'000}; }, nullptr};
    auto applied = pc::apply_changes(project, project / "cps", *changes, env);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message,
              "The changes were written, but the checkpoint couldn't be saved (No such file or directory (os error "
              "2)): Undo won't work for them.");
    EXPECT_EQ(read_file(project / "a.txt"), "A");
    EXPECT_FALSE(fs::exists(project / "cps"));
}

// A deleted folder goes to the Trash as a whole, and the rollback doesn't bring it back; it tells
// the user to do so. Such a note isn't a failed rollback: the checkpoint is still removed, and the
// files stay in the Trash for the user.
TEST_F(ProjectApply, ARollbackWithNotesSaysWhatWasNotPutBack) {
    put(project / "old/x.txt", "x");
    const std::string id = open();
    const std::string long_name(240, 'l');
    const std::string reply = apply(id, R"([{"kind":"delete","path":"old"},)"
                                        R"({"kind":"write","path":")" + long_name + R"(","text":"3"}])");
    EXPECT_EQ(reply, "rejected: \"" + (project / long_name).string() +
                         "\" couldn't be written: File name too long (os error 36) Everything else was put back. "
                         "Restore the folder old from the Trash.");
    EXPECT_TRUE(checkpoint_names(id).empty());
    EXPECT_EQ(read_file(trash_files() / "old/x.txt"), "x");
}

TEST_F(ProjectApply, KeepsThe30NewestCheckpoints) {
    const std::string id = open();
    std::vector<std::string> made;
    // The same folder change is sent 31 times. From the second time on the folder already exists
    // and nothing changes in the project, but each call still makes a checkpoint, which is enough
    // to go one over the limit.
    for (int i = 0; i < 31; ++i)
        made.push_back(checkpoint_of(apply(id, R"([{"kind":"folder","path":"f"}])")));
    // Pruning goes by name, and the names begin with 13 digits of milliseconds, so sorting them
    // puts the oldest first. Two checkpoints made in the same millisecond are ordered by their hex
    // part, which is why the list is sorted here and not taken in the order of creation.
    std::sort(made.begin(), made.end());
    const auto names = checkpoint_names(id);
    ASSERT_EQ(names.size(), 30u);
    EXPECT_EQ(names, std::vector<std::string>(made.begin() + 1, made.end()));
    // The ids carry the app clock's milliseconds first.
    const std::regex form(R"(\d{13}-[0-9a-f]{8})");
    EXPECT_TRUE(std::regex_match(names[0], form)) << names[0];
    // The clock is read before and after the apply, and the stamp has to lie between the two
    // readings. That leaves no fixed delay that a slow machine could exceed.
    const std::int64_t earliest = app.app().clock().now_ms();
    const std::string id_now = checkpoint_of(apply(id, R"([{"kind":"folder","path":"f"}])"));
    const std::int64_t stamp = std::stoll(id_now.substr(0, id_now.find('-')));
    EXPECT_GE(stamp, earliest);
    EXPECT_LE(stamp, app.app().clock().now_ms());
    const auto kept = checkpoint_names(id);
    EXPECT_EQ(kept.size(), 30u);
    EXPECT_NE(std::find(kept.begin(), kept.end(), id_now), kept.end());
    // A failed apply prunes too.
    fs::create_directories(checkpoints(id) / "0000000000000-00000000");
    // The planted folder sorts before the others and makes 31. The failed apply has to drop its
    // own checkpoint before it prunes: counted in, it would make 32, and one of the 30 in `kept`
    // would be lost along with the planted one.
    EXPECT_EQ(apply(id, R"([{"kind":"move","from":"f","to":"g","expected":"folder"}])"),
              "rejected: \"f\" can't be read: Is a directory (os error 21) Nothing was changed.");
    EXPECT_EQ(checkpoint_names(id), kept);
}

// A FIFO is there on disk but has no content to hash. Changes treat it as no file at all, so a
// delete that expects a hash is told that it was deleted, while project_stat still reports it with
// size 0 and no hash. Opening a FIFO to read it waits for a writer, so a mistake here would hang
// the test and not fail it.
TEST_F(ProjectApply, SpecialFilesHaveNoFingerprintAndBlockNothing) {
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((project / "target").c_str(), 0644), 0);
    const std::string id = open();
    EXPECT_EQ(apply(id, R"([{"kind":"delete","path":"pipe","expected":")" + hash_of("") + R"("}])"),
              R"({"conflicts":[{"path":"pipe","reason":"it was deleted meanwhile"}]})");
    EXPECT_EQ(call("project_stat", id, R"("path":"pipe")"), R"({"dir":false,"size":0})");
    // No fingerprint: a write that expects no file replaces it, without blocking on a read.
    const std::string cp = checkpoint_of(apply(id, R"([{"kind":"write","path":"target","text":"t"}])"));
    EXPECT_EQ(read_file(project / "target"), "t");
    // Nothing could be read from the FIFO, so no blob was saved, although the write was the first
    // step and its blob would have been named 0.
    EXPECT_FALSE(fs::exists(checkpoints(id) / cp / "blobs/0"));
}

TEST_F(ProjectApply, StatTellsFoldersSizesAndHashes) {
    put(project / "a.txt", "abc");
    put(project / "big.bin", std::string(3'000'000, 'b'));
    fs::create_directories(project / "dir");
    const std::string id = open();
    struct Case {
        std::string path;
        std::string expected;
    };
    // Three kinds of answer are kept apart: a record, null for a path that is allowed but has
    // nothing there, even when its parent folder is missing too, and a refusal for a path that
    // isn't allowed. The file of 3,000,000 bytes is told with its size but without a hash.
    const Case cases[] = {
        {"a.txt", R"({"dir":false,"size":3,"hash":")" + hash_of("abc") + "\"}"},
        {"big.bin", R"({"dir":false,"size":3000000})"},
        {"dir/missing.txt", "null"},
        {"missing/deeper.txt", "null"},
        {"", "rejected: Give a path inside the project, not the project folder itself."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("project_stat", id, "\"path\":" + json_text(c.path)), c.expected) << c.path;
    // The size of a folder depends on the file system, so the answer is checked by its beginning
    // and by the absence of a hash.
    const std::string dir = call("project_stat", id, R"("path":"dir")");
    EXPECT_TRUE(dir.starts_with(R"({"dir":true,"size":)") && !dir.contains("hash")) << dir;
}

}  // namespace
}  // namespace velmoran::projects::test
