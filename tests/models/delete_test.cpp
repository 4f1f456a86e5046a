// model_delete of downloading models and of models outside the app's own root. Its server and log work
// is tested with the fake llama-server beside the other server tests.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "models/support.h"
#include "runtime/model_folders.h"

namespace velmoran::models::test {
namespace {

// A body of 1000 bytes, matching the size that the requests below declare.
const std::string kFile = pattern(1000);

TEST(ModelDelete, CancelsARunningDownloadAndRemovesItsFolder) {
    Fixture f = start({route(path_of("a.gguf"), {answer(200, kFile, R"("stall_after_bytes":400)")})});
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    // Waits until 400 bytes have arrived and the peer has stalled, so the delete meets a download
    // that is surely running and has a folder to remove.
    f.wait_for(R"("state":"downloading","receivedBytes":400)");
    EXPECT_EQ(f.app->invoke("model_delete", R"({"modelId":"m"})"), "null");
    EXPECT_FALSE(fs::exists(f.folder()));
    EXPECT_EQ(f.wait_end().back(), progress("cancelled", 0, 1000));
}

// Covers a download that can't stop in time: the hook holds it before the digest while the delete
// gives up waiting after two short polls and removes the folder anyway.
TEST(ModelDelete, RemovesTheFolderEvenWhenTheDownloadOutlastsTheWait) {
    auto hold = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = hold->get_future().share();
    Fixture f =
        start({route(path_of("a.gguf"), {answer(200, kFile)})}, [released](runtime::Options& options) {
            options.before_digest = [released] { released.wait(); };
            options.download_waits.delete_poll = std::chrono::milliseconds(5);
            options.download_waits.delete_polls = 2;
        });
    // The declared digest gives the download something to verify, which leads it to the hook.
    const std::string digest = sha256::hex_digest(kFile);
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000, digest}})), "null");
    f.wait_for(R"("state":"verifying")");
    EXPECT_EQ(f.app->invoke("model_delete", R"({"modelId":"m"})"), "null");
    EXPECT_FALSE(fs::exists(f.folder()));
    EXPECT_EQ(f.events().back(), progress("verifying", 1000, 1000));  // the task still runs
    // Released only after the delete has returned. The task then ends as cancelled, and the last
    // check shows that it didn't bring the folder back.
    hold->set_value();
    EXPECT_EQ(f.wait_end().back(), progress("cancelled", 0, 1000));
    EXPECT_FALSE(fs::exists(f.folder()));
}

TEST(ModelDelete, LeavesAModelOfAnotherRootInPlace) {
    Fixture f = start({});
    const fs::path editor_root = f.app->root() / "editor-models";
    write_file(editor_root / "m" / "a.gguf", "weights");
    // Registers the folder as a root of another source. The delete still succeeds for the same
    // model id but leaves the file there untouched.
    f.app->app().state<ModelDirs>()->extra.push_back({editor_root, ModelSource::Extension});
    EXPECT_EQ(f.app->invoke("model_delete", R"({"modelId":"m"})"), "null");
    EXPECT_EQ(read_file(editor_root / "m" / "a.gguf"), "weights");
}

}  // namespace
}  // namespace velmoran::models::test
