#include "framework/dialogs.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace velmoran::framework {
namespace {

using testing::TempDir;
using test::write_file;
using Paths = std::vector<std::filesystem::path>;

// Shows one dialog and gives what it was answered with; "open" when it was left open.
std::string answer_of(ScriptedDialogs& dialogs) {
    std::optional<DialogAnswer> got;
    dialogs.show(DialogRequest{}, [&got](DialogAnswer a) { got = std::move(a); });
    if (!got) return "open";
    if (!*got) return "cancel";
    std::string text;
    for (const auto& p : **got) text += (text.empty() ? "" : "|") + p.string();
    return text;
}

TEST(ScriptedDialogsFromFile, AnswersEachDialogWithItsLineReadWhenItIsShown) {
    TempDir dir;
    ScriptedDialogs dialogs;
    dialogs.answer_from(dir / "answers");
    // No file yet: the dialog is cancelled, not left open for nobody.
    EXPECT_EQ(answer_of(dialogs), "cancel");
    // The file is read anew for each dialog, so a flow can write the answer just before it asks.
    write_file(dir / "answers", "\n/tmp/a.txt\t/tmp/b c.png\r\n\n/tmp/out.pdf\n");
    EXPECT_EQ(answer_of(dialogs), "/tmp/a.txt|/tmp/b c.png");
    EXPECT_EQ(answer_of(dialogs), "cancel");
    EXPECT_EQ(answer_of(dialogs), "/tmp/out.pdf");
    EXPECT_EQ(answer_of(dialogs), "cancel");
    EXPECT_EQ(dialogs.shown().size(), 5u);
}

TEST(ScriptedDialogsFromFile, QueuedAnswersComeFirst) {
    TempDir dir;
    write_file(dir / "answers", "/tmp/first\n/tmp/second\n");
    ScriptedDialogs dialogs;
    dialogs.answer_from(dir / "answers");
    dialogs.queue_answer(Paths{"/tmp/queued"});
    EXPECT_EQ(answer_of(dialogs), "/tmp/queued");
    // The second dialog shown takes the file's second line.
    EXPECT_EQ(answer_of(dialogs), "/tmp/second");
}

TEST(ScriptedDialogsFromFile, WithoutAFileADialogStaysOpen) {
    ScriptedDialogs dialogs;
    EXPECT_EQ(answer_of(dialogs), "open");
    EXPECT_TRUE(dialogs.drop_open());
}

}  // namespace
}  // namespace velmoran::framework
