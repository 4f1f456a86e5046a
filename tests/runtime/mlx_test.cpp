// The MLX gate through the command layer, as the frontend calls it: on Linux MLX is refused at once,
// with one closing event and nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/mlx.h"
#include "runtime/runtime.h"
#include "support/test_app.h"

namespace velmoran::mlx {
namespace {

namespace fs = std::filesystem;
using velmoran::testing::TestApp;

// The payload is compared as text, so the order of the keys counts too. The two raw strings join
// into one with nothing between them.
constexpr std::string_view kFailedEvent =
    R"({"backend":"mlx","phase":"failed","receivedBytes":0,"totalBytes":null,)"
    R"("error":"MLX models need a Mac with Apple Silicon and macOS 14 (Sonoma) or newer."})";

TEST(MlxGate, SaysMlxIsNotSupported) {
    TestApp app;
    // Asking twice shows that the first call leaves nothing behind that changes the answer.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(app.invoke("mlx_supported"), "false");
    // An argument the command doesn't need does not turn the call into an error.
    EXPECT_EQ(app.invoke("mlx_supported", R"({"kind":"text"})"), "false");
}

TEST(MlxGate, RefusesEachKindWithOneClosingEventAndTouchesNothing) {
    // A kind may come as a bare string or as a map with one key whose value is null. Both
    // spellings reach the same refusal, and a further key beside kind is ignored.
    const char* kinds[] = {R"({"kind":"text"})", R"({"kind":"vision"})", R"({"kind":{"text":null}})",
                           R"({"kind":{"vision":null}})", R"({"kind":{"vision":null},"other":1})"};
    for (const char* payload : kinds) {
        // A new app for each payload keeps the results apart: the single event and the absent
        // runtime folder belong to this call alone.
        TestApp app;
        EXPECT_EQ(app.invoke_error("mlx_ensure", payload), std::string(kGateSentence)) << payload;
        const auto events = app.capture().events();
        ASSERT_EQ(events.size(), 1u) << payload;
        EXPECT_EQ(events[0].name, "runtime-progress");
        EXPECT_EQ(events[0].payload, kFailedEvent);
        const fs::path data = app.app().paths().data_dir;
        EXPECT_FALSE(fs::exists(data / "runtime")) << payload;
    }
}

TEST(MlxGate, RefusesAKindThatIsNoKindBeforeAnythingHappens) {
    struct Case {
        std::string payload;
        std::string cause;
    };
    // Kind names are case-sensitive, and the map form needs exactly one key with null as its
    // value. A missing kind is reported with the same opening as a wrong one.
    const Case cases[] = {
        {R"({"kind":"Text"})", "unknown variant `Text`, expected `text` or `vision`"},
        {R"({"kind":"audio"})", "unknown variant `audio`, expected `text` or `vision`"},
        {R"({"kind":{}})", "invalid value: map, expected map with a single key"},
        {R"({"kind":{"text":null,"vision":null}})", "invalid value: map, expected map with a single key"},
        {R"({"kind":{"Vision":null}})", "unknown variant `Vision`, expected `text` or `vision`"},
        {R"({"kind":{"text":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"kind":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"kind":null})", "invalid type: null, expected string or map"},
        {R"({})", "command mlx_ensure missing required key kind"},
    };
    // The rows share one app, so the empty event list at the end covers them all: a bad argument
    // is refused before the gate can send its "failed" event.
    TestApp app;
    for (const auto& c : cases)
        EXPECT_EQ(app.invoke_error("mlx_ensure", c.payload),
                  "invalid args `kind` for command `mlx_ensure`: " + c.cause)
            << c.payload;
    EXPECT_TRUE(app.capture().events().empty());
}

TEST(MlxGate, KeepsTheEnvironmentFolderAndLockInTheRuntime) {
    TestApp app;
    auto* runtime = app.app().state<runtime::Runtime>();
    // The local variable doesn't hide the namespace in runtime::Runtime, because the lookup of a
    // name before :: skips variables.
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->mlx().folder(), app.app().paths().data_dir / "runtime" / "mlx-20261009");
    EXPECT_FALSE(is_ready(Kind::Text));
    EXPECT_FALSE(is_ready(Kind::Vision));
}

}  // namespace
}  // namespace velmoran::mlx
