// hardware_probe through the command layer, as the frontend calls it, with PATH on an empty folder so
// no graphics tool of this machine is run.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace velmoran::probe {
namespace {

namespace fs = std::filesystem;
using velmoran::testing::TempDir;
using velmoran::testing::TestApp;

// The keys of the object that starts at `text[at]`, in the order they are written (the parsed value
// keeps them sorted). Keys here are plain: no escapes.
std::vector<std::string> written_keys(std::string_view text, std::size_t at = 0) {
    std::vector<std::string> keys;
    int depth = 0;
    bool in_string = false;
    bool expect_key = false;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            if (depth == 1 && expect_key) {
                const std::size_t end = text.find('"', i + 1);
                keys.emplace_back(text.substr(i + 1, end - i - 1));
                i = end;
                expect_key = false;
            } else {
                in_string = true;
            }
        } else if (c == '{' || c == '[') {
            ++depth;
            expect_key = depth == 1;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
    }
    return keys;
}

TEST(ProbeCommand, CreatesTheModelsFolderAndAnswersTheLinuxRecord) {
    TempDir programs;
    velmoran::testing::ScopedEnv path("PATH", programs.path().string());
    TestApp app;
    const fs::path models = app.app().paths().data_dir / "models";
    ASSERT_FALSE(fs::exists(models));

    const std::string reply = app.invoke("hardware_probe");
    auto parsed = json::parse(reply);
    ASSERT_TRUE(parsed && parsed->is_object()) << reply;
    EXPECT_TRUE(fs::is_directory(models));
    EXPECT_EQ(written_keys(reply),
              (std::vector<std::string>{"platform", "arch", "threads", "totalMemoryBytes", "freeDiskBytes",
                                        "cpuBrand", "linux"}));
    EXPECT_EQ(parsed->get("platform")->as_string(), "linux");
    EXPECT_TRUE(parsed->get("freeDiskBytes")->is_u64()) << reply;
    const json::Value* found = parsed->get("linux");
    ASSERT_TRUE(found && found->is_object()) << reply;
    EXPECT_EQ(written_keys(reply, reply.find(R"("linux":{)") + 8),
              (std::vector<std::string>{"cpuinfo", "nvidiaList", "nvidiaHeader", "drm", "vulkan"}));
    for (const char* program_output : {"nvidiaList", "nvidiaHeader", "vulkan"})
        EXPECT_TRUE(found->get(program_output)->is_null()) << program_output;
}

}  // namespace
}  // namespace velmoran::probe
