// The menu relay, the speech model path and the file dialogs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/setup.h"
#include "test_commands.h"

namespace velmoran::lib_test {
namespace {

using framework::CapturedEvent;
using framework::DialogKind;
using framework::Payload;

// The payload is the id as a JSON string: quotes and backslashes come out escaped, while spaces
// and non-ASCII letters pass unchanged. So back\slash arrives as "back\\slash".
TEST(MenuRelay, EachClickIsAnAppMenuEventWithTheBareIdInClickOrder) {
    TableApp t;
    const std::string_view ids[] = {"file-open", "two words", "say \"hi\"", "über-ñ", "back\\slash"};
    for (auto id : ids)
        lib::relay_menu_click(t.app(), id);
    // Comparing the whole vector checks event name, payload and order in one go.
    auto events = t.wait_events(5);
    EXPECT_EQ(events, (std::vector<CapturedEvent>{
                          {"app-menu", R"("file-open")"},
                          {"app-menu", R"("two words")"},
                          {"app-menu", R"("say \"hi\"")"},
                          {"app-menu", R"("über-ñ")"},
                          {"app-menu", R"("back\\slash")"},
                      }));
}

TEST(SpeechModelPath, IsTheFolderThenSpeechThenTheModelFile) {
    EXPECT_EQ(lib::builtin_speech_model_path("/opt/Velmoran App"),
              "/opt/Velmoran App/speech/ggml-base-q5_1.bin");
    // A folder that already ends in a slash gains no second one.
    EXPECT_EQ(lib::builtin_speech_model_path("/opt/velmoran/"), "/opt/velmoran/speech/ggml-base-q5_1.bin");
}

TEST(FileDialogs, PickFilesGivesEveryChosenPathInOrder) {
    TableApp t;
    // The paths are out of alphabetical order and from two folders, so a reply that sorted or
    // grouped them would not match.
    t.dialogs().queue_answer(std::vector<std::filesystem::path>{"/home/u/b.pdf", "/home/u/a.txt", "/tmp/c"});
    EXPECT_EQ(t.invoke("attachments_pick"), R"(["/home/u/b.pdf","/home/u/a.txt","/tmp/c"])");
    auto shown = t.dialogs().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogKind::OpenFiles);
    EXPECT_EQ(shown[0].title, "Attach files");
    // Title and filters are those set in attachments_pick; they must reach the dialog layer
    // unchanged and in order.
    ASSERT_EQ(shown[0].filters.size(), 2u);
    EXPECT_EQ(shown[0].filters[0].name, "Documents");
    EXPECT_EQ(shown[0].filters[1].extensions, std::vector<std::string>{"*"});
}

// No choice reads differently by return type: the commands returning an optional reply null, and
// image_save, which returns a bool, replies false.
TEST(FileDialogs, CancellingOrFailingToShowGivesNone) {
    TableApp t;
    t.dialogs().queue_answer(std::nullopt);
    EXPECT_EQ(t.invoke("attachments_pick"), "null");
    t.dialogs().queue_answer(std::nullopt);
    EXPECT_EQ(t.invoke("image_save", R"({"name":"cat.png"})"), "false");

    // With no answer queued the dialog stays open. It must be open before drop_open has something
    // to drop, and the command then ends as if the user had cancelled.
    auto pending = t.start("project_pick", Payload());
    ASSERT_TRUE(t.dialogs().wait_open(1, testing::kWaitLimit));
    ASSERT_TRUE(t.dialogs().drop_open());
    EXPECT_EQ(testing::describe(pending.get()), "null");
}

TEST(FileDialogs, AnOpenDialogHoldsNoThread) {
    TableApp t;
    // Opened one after the other, so the answers below go to the dialog each was meant for.
    auto folder = t.start("project_pick", Payload());
    ASSERT_TRUE(t.dialogs().wait_open(1, testing::kWaitLimit));
    auto save = t.start("image_save", Payload::json_text(R"({"name":"Cat: one!.png"})"));
    ASSERT_TRUE(t.dialogs().wait_open(2, testing::kWaitLimit));
    // Both dialogs are open; synchronous calls and other tasks are still served.
    EXPECT_EQ(t.invoke("memory_list"), "[]");
    EXPECT_EQ(t.invoke("task_nothing_cmd"), "null");

    // The first answer goes to the dialog opened first, here the folder, and the second to the
    // save dialog.
    ASSERT_TRUE(t.dialogs().answer_open(std::vector<std::filesystem::path>{"/home/u/project"}));
    ASSERT_TRUE(t.dialogs().answer_open(std::vector<std::filesystem::path>{"/home/u/cat.png"}));
    EXPECT_EQ(testing::describe(folder.get()), R"("/home/u/project")");
    EXPECT_EQ(testing::describe(save.get()), "true");

    auto shown = t.dialogs().shown();
    ASSERT_EQ(shown.size(), 2u);
    // The record of shown dialogs is searched by kind, so this check does not depend on its order.
    const auto& saved = shown[0].kind == DialogKind::Save ? shown[0] : shown[1];
    EXPECT_EQ(saved.title, "Save picture");
    // The colon and the space survive: the suggested name is passed on as given.
    EXPECT_EQ(saved.default_name, "Cat: one!.png");
    ASSERT_EQ(saved.filters.size(), 1u);
    EXPECT_EQ(saved.filters[0].extensions, std::vector<std::string>{"png"});
}

}  // namespace
}  // namespace velmoran::lib_test
