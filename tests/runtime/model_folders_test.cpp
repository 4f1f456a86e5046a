// Model folders: the name rules, the roots, the scan with its merge and ".part" rules, descriptions
// (also on a disk that refuses to grow), finding and removing a model's files, and the two commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "runtime/model_folders.h"
#include "runtime/support.h"
#include "support/test_app.h"

namespace velmoran::models {
namespace {

namespace fs = std::filesystem;
using runtime::test::read_file;
using runtime::test::TempDir;
using runtime::test::write_file;

// The three verdicts are checked separately, but in the rows below a name that counts as a model
// or side file is also an accepted name.
struct NameCase {
    std::string_view name;
    bool safe, model, side;
};

TEST(ModelsNames, FollowTheByteRules) {
    // These two strings sit on either side of the length limit: 100 bytes pass, 101 don't. They
    // must outlive the table, which only holds views of them.
    const std::string hundred(100, 'a');
    const std::string hundred_one(101, 'a');
    // The near misses mark the borders. "base.bin" lacks the "ggml-" that makes "ggml-base.bin" a
    // model, "safetensors" has no dot before the ending, and ".gguf" already fails for its leading
    // dot. "model.json" is an accepted name but neither a model nor a side file, so the
    // description never counts as part of a model.
    const NameCase cases[] = {
        {"a", true, false, false},
        {hundred, true, false, false},
        {hundred_one, false, false, false},
        {"", false, false, false},
        {".hidden", false, false, false},
        {"..", false, false, false},
        {"with space", false, false, false},
        {"a/b", false, false, false},
        {"a\\b", false, false, false},
        {"caf\xc3\xa9", false, false, false},
        {"Qwen2.5-7B_Q4.gguf", true, true, false},
        {"ggml-base.bin", true, true, false},
        {"base.bin", true, false, false},
        {".gguf", false, false, false},
        {"x.safetensors", true, true, false},
        {"safetensors", true, false, false},
        {"tokenizer.json", true, false, true},
        {"chat_template.jinja", true, false, true},
        {"tokenizer.model", true, false, true},
        {"merges.txt", true, false, true},
        {"vocab.txt", true, false, true},
        {"model.json", true, false, false},
        {"readme.md", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_name(c.name), c.safe) << c.name;
        EXPECT_EQ(is_model_file(c.name), c.model) << c.name;
        EXPECT_EQ(is_side_file(c.name), c.side) << c.name;
    }
}

TEST(ModelsRoots, AddTheReleasedAppAndTheEditorsOnlyWhenTheyApply) {
    // The ".dev" ending is what brings in the released app: without it the path becomes
    // "/d/com.velmoran.app", whose models folder joins as a second source.
    const ModelDirs dev = model_roots("/d/com.velmoran.app.dev", "/c", "pub.extension-name12");
    EXPECT_EQ(dev.app, fs::path("/d/com.velmoran.app.dev/models"));
    // The order is part of the result, because a scan lets an earlier root win over a later one:
    // the released app comes first, then the editors.
    const std::vector<std::pair<fs::path, ModelSource>> expected{
        {"/d/com.velmoran.app/models", ModelSource::MainApp},
        {"/c/Antigravity IDE/User/globalStorage/pub.extension-name12/models", ModelSource::Extension},
        {"/c/Code/User/globalStorage/pub.extension-name12/models", ModelSource::Extension},
        {"/c/Cursor/User/globalStorage/pub.extension-name12/models", ModelSource::Extension},
        {"/c/VSCodium/User/globalStorage/pub.extension-name12/models", ModelSource::Extension},
    };
    EXPECT_EQ(dev.extra, expected);

    // With no ".dev" ending there is no other app to look at, and an empty extension name adds no
    // editor folders, so the app's own root stands alone.
    const ModelDirs released = model_roots("/d/com.velmoran.app", "/c", "");
    EXPECT_EQ(released.app, fs::path("/d/com.velmoran.app/models"));
    EXPECT_TRUE(released.extra.empty());
}

// Comparing the JSON text checks the order of models, files and keys along with the values.
std::string scan_text(const ModelDirs& dirs) {
    return json::to_text(scan(dirs));
}

TEST(ModelsScan, MergesRootsAndKeepsPartsOnlyInTheAppRoot) {
    TempDir tmp;
    const fs::path app = tmp / "app", main = tmp / "main", editor = tmp / "editor";
    // Roots are scanned in this order, which decides who wins when two of them hold the same id.
    ModelDirs dirs{app, {{main, ModelSource::MainApp}, {editor, ModelSource::Extension}}};
    // In the app root: a finished model, one still downloading, a folder with only a description, a
    // safetensors folder whose side files count, a plain folder whose side files don't.
    write_file(app / "done" / "m.gguf", "12345");
    // The keys are written as b, a and come back as a, b, since objects are put out in sorted
    // order.
    write_file(app / "done" / "model.json", R"({"b":1,"a":[true]})");
    // An unfinished file is listed under its final name with the bytes it has so far: "m.gguf", 3
    // bytes, partial. The ".part" below it doesn't appear, because "notes.txt" is not a model
    // file.
    write_file(app / "loading" / "m.gguf.part", "123");
    write_file(app / "loading" / "notes.txt.part", "x");
    write_file(app / "onlyinfo" / "model.json", "{}");
    write_file(app / "st" / "config.json", "{}");
    // Even an unfinished weights file makes this a safetensors folder, so config.json and
    // tokenizer.json are listed with it. The readme is no side file and stays out.
    write_file(app / "st" / "weights-00001.safetensors.part", "ab");
    write_file(app / "st" / "tokenizer.json", "{}");
    write_file(app / "st" / "readme.md", "");
    write_file(app / "plain" / "tokenizer.json", "{}");
    // The folder name starts with a dot, so it fails the name rules and is skipped in spite of its
    // model file.
    write_file(app / ".hidden" / "m.gguf", "");
    write_file(app / "badinfo" / "m.gguf", "");
    // A description that can't be parsed costs the model its info, which becomes null, but not its
    // place in the list.
    write_file(app / "badinfo" / "model.json", "{nope");
    // Another app's copies: of the finished one (hidden), of the downloading one (shown), a model of its
    // own, and an unfinished download there (never listed).
    write_file(main / "done" / "m.gguf", "");
    // The app's own copy is only partial, so it doesn't hide this finished one. The id "loading"
    // therefore appears twice, once for each source.
    write_file(main / "loading" / "m.gguf", "1234567");
    // The files are written z before a and expected a before z: the listing is sorted by name and
    // doesn't depend on the order on disk.
    write_file(main / "mine" / "z.gguf", "");
    write_file(main / "mine" / "a.gguf", "");
    // One ".part" file outside the app root rules out the whole folder, including this finished
    // file.
    write_file(main / "halfway" / "m.gguf", "");
    write_file(main / "halfway" / "n.gguf.part", "");
    // The editor's copy of a model the earlier root already lists loses; its own model shows.
    write_file(editor / "mine" / "a.gguf", "");
    write_file(editor / "loading" / "m.gguf", "");
    write_file(editor / "ed" / "e.gguf", "");

    EXPECT_EQ(
        scan_text(dirs),
        R"([{"id":"badinfo","source":"app","files":[{"name":"m.gguf","sizeBytes":0,"partial":false}],"info":null},)"
        R"({"id":"done","source":"app","files":[{"name":"m.gguf","sizeBytes":5,"partial":false}],"info":{"a":[true],"b":1}},)"
        R"({"id":"loading","source":"app","files":[{"name":"m.gguf","sizeBytes":3,"partial":true}],"info":null},)"
        R"({"id":"st","source":"app","files":[{"name":"config.json","sizeBytes":2,"partial":false},)"
        R"({"name":"tokenizer.json","sizeBytes":2,"partial":false},{"name":"weights-00001.safetensors","sizeBytes":2,"partial":true}],"info":null},)"
        R"({"id":"loading","source":"mainApp","files":[{"name":"m.gguf","sizeBytes":7,"partial":false}],"info":null},)"
        R"({"id":"mine","source":"mainApp","files":[{"name":"a.gguf","sizeBytes":0,"partial":false},{"name":"z.gguf","sizeBytes":0,"partial":false}],"info":null},)"
        R"({"id":"ed","source":"extension","files":[{"name":"e.gguf","sizeBytes":0,"partial":false}],"info":null}])");
}

TEST(ModelsScan, SkipsOversizedDescriptionsAndMissingRoots) {
    TempDir tmp;
    // The second root doesn't exist. A missing root adds nothing and doesn't disturb the results
    // of the others.
    ModelDirs dirs{tmp / "app", {{tmp / "absent", ModelSource::MainApp}}};
    write_file(tmp / "app" / "big" / "m.gguf", "");
    // The two quotes count as well: limit - 1 letters plus 2 make a file one byte over the limit,
    // so the info is null.
    write_file(tmp / "app" / "big" / "model.json", "\"" + std::string(kMaxDescriptionBytes - 1, 'x') + "\"");
    EXPECT_EQ(
        scan_text(dirs),
        R"([{"id":"big","source":"app","files":[{"name":"m.gguf","sizeBytes":0,"partial":false}],"info":null}])");
    // With one letter fewer the file is exactly as long as the limit allows and is read, which
    // makes the limit inclusive.
    write_file(tmp / "app" / "big" / "model.json", "\"" + std::string(kMaxDescriptionBytes - 2, 'x') + "\"");
    EXPECT_TRUE(scan(dirs).front().info.is_string());
}

TEST(ModelsDescription, WritesPrettySortedTextAndRefusesWhatItMustNot) {
    TempDir tmp;
    ModelDirs dirs{tmp / "app", {}};
    // The keys are out of order on both levels, to show that sorting reaches nested objects, while
    // the array keeps its own order.
    auto info = json::parse(R"({"z":{"y":1,"b":[1,2]},"a":"x"})");
    ASSERT_TRUE(info);
    // The model's folder doesn't exist yet, so saving has to create it.
    ASSERT_TRUE(save_description(dirs, "new-model", *info));
    EXPECT_EQ(
        read_file(tmp / "app" / "new-model" / "model.json"),
        "{\n  \"a\": \"x\",\n  \"z\": {\n    \"b\": [\n      1,\n      2\n    ],\n    \"y\": 1\n  }\n}");
    // The id becomes a folder name, so one that would lead out of the models folder is refused.
    EXPECT_EQ(save_description(dirs, "../x", *info).error().message, "invalid model id");
    // The letters alone reach the limit and the quotes push the text over it. The size that counts
    // is that of the written text, not of the value.
    const json::Value huge(std::string(kMaxDescriptionBytes, 'x'));
    EXPECT_EQ(save_description(dirs, "new-model", huge).error().message, "model description too large");
    // Nothing but the description is left in the folder: no temporary file stays behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp / "app" / "new-model"))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"model.json"});

    // A plain file in the folder's place makes creating the folder fail with ENOTDIR, error 20 on
    // Linux, and the system's reason ends up in the message.
    write_file(tmp / "app" / "blocked", "a file where the folder should be");
    EXPECT_EQ(save_description(dirs, "blocked", *info).error().message,
              "Could not create the model folder: Not a directory (os error 20)");
}

TEST(ModelsDescription, AFailedWriteKeepsTheOldDescriptionWhole) {
    TempDir tmp;
    ModelDirs dirs{tmp / "app", {}};
    const std::string old_text = "{\n  \"old\": true\n}";
    write_file(tmp / "app" / "m" / "model.json", old_text);
    const json::Value big(std::string(4096, 'y'));
    // The pipe brings the child's result back as text, because a check that fails in the child
    // would not be counted in this process.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The limit is set in a child because it holds for a whole process, and a lowered hard limit
    // can't be raised again without privileges. The tests that follow in this process keep their
    // own limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not run on into the checks below. It leaves through _exit, which skips
    // destructors and the exit handlers it shares with the parent.
    if (child == 0) {
        // A file-size limit fails the write with EFBIG even for root; the signal would end us first.
        ::signal(SIGXFSZ, SIG_IGN);
        // The new description takes over 4096 bytes, so a limit of 1024 is certain to stop it
        // partway.
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto saved = save_description(dirs, "m", big);
        const std::string text = saved ? "saved" : saved.error().message;
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[256];
    // The loop ends when read returns 0, which happens only once no write end is open. That is why
    // the parent closes its own copy first; otherwise it would wait forever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(answer, "Could not save the model description: File too large (os error 27)");
    // Writing straight over the old file would have left it cut short at this point.
    EXPECT_EQ(read_file(tmp / "app" / "m" / "model.json"), old_text);
    // One entry in the folder means that the failed attempt also removed its temporary file, if it
    // had made one.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "app" / "m"), fs::directory_iterator()), 1);
}

TEST(ModelsFiles, FindLooksThroughTheRootsAndDeleteTouchesOnlyTheAppRoot) {
    TempDir tmp;
    ModelDirs dirs{tmp / "app", {{tmp / "other", ModelSource::MainApp}}};
    write_file(tmp / "other" / "m" / "m.gguf", "");
    write_file(tmp / "other" / "m" / "tokenizer.json", "{}");
    write_file(tmp / "other" / "st" / "config.json", "{}");
    write_file(tmp / "other" / "st" / "w-0001.safetensors", "");
    write_file(tmp / "other" / "st" / "tokenizer.json", "{}");
    write_file(tmp / "app" / "m" / "m.gguf", "");
    // Both roots hold this file, and the app's own copy is found first.
    EXPECT_EQ(find_model_file(dirs, "m", "m.gguf"), tmp / "app" / "m" / "m.gguf");
    // This side file is found because its folder also holds a safetensors file.
    EXPECT_EQ(find_model_file(dirs, "st", "tokenizer.json"), tmp / "other" / "st" / "tokenizer.json");
    EXPECT_EQ(find_model_file(dirs, "m", "tokenizer.json"), std::nullopt);  // not a safetensors folder
    EXPECT_EQ(find_model_file(dirs, "m", "readme.md"), std::nullopt);
    EXPECT_EQ(find_model_file(dirs, "..", "m.gguf"), std::nullopt);

    // A link inside the folder is removed, never followed.
    write_file(tmp / "keep" / "precious.gguf", "data");
    // The link points to a folder, so a removal that walked through it would delete the file kept
    // outside the models root.
    fs::create_directory_symlink(tmp / "keep", tmp / "app" / "m" / "link");
    ASSERT_TRUE(delete_model_folder(dirs, "m"));
    EXPECT_FALSE(fs::exists(tmp / "app" / "m"));
    EXPECT_TRUE(fs::exists(tmp / "keep" / "precious.gguf"));
    // Only the other root has "st". Deleting it still succeeds, with nothing to remove in the app
    // root, and the other copy stays.
    ASSERT_TRUE(delete_model_folder(dirs, "st"));
    EXPECT_TRUE(fs::exists(tmp / "other" / "st" / "config.json"));
    EXPECT_EQ(delete_model_folder(dirs, ".x").error().message, "invalid model id");
}

TEST(ModelsCommands, ScanAndSaveThroughTheCommandLayer) {
    testing::TestApp app;
    EXPECT_EQ(app.invoke("models_scan"), "[]");
    EXPECT_EQ(app.invoke("model_save_info", R"({"modelId":"qwen","info":{"name":"Q"}})"), "null");
    // A description alone does not make a model; a file does.
    EXPECT_EQ(app.invoke("models_scan"), "[]");
    const fs::path data = app.app().paths().data_dir;
    // The command saved the description in this same folder, so adding a model file is enough for
    // the next scan to list both.
    write_file(data / "models" / "qwen" / "q.gguf", "abc");
    EXPECT_EQ(
        app.invoke("models_scan"),
        R"([{"id":"qwen","source":"app","files":[{"name":"q.gguf","sizeBytes":3,"partial":false}],"info":{"name":"Q"}}])");
    EXPECT_EQ(app.invoke_error("model_save_info", R"({"modelId":"a b","info":1})"), "invalid model id");
    // A missing argument is caught while the arguments are read, before the command runs, and the
    // message names the key.
    EXPECT_EQ(app.invoke_error("model_save_info", R"({"modelId":"qwen"})"),
              "invalid args `info` for command `model_save_info`: command model_save_info missing required "
              "key info");
}

}  // namespace
}  // namespace velmoran::models
