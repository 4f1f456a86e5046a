// Which GL the web processes would get, from the environment and the machine's render nodes.
#include "framework/gtk/painting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace velmoran::framework::gtk {
namespace {

TEST(Painting, SoftwareGlIsToldFromTheEnvironmentAndTheRenderNodes) {
    struct Case {
        const char* name;
        GlFacts facts;
        bool software;
    };
    // The three facts are a software switch, a driver name and whether a render node exists. A
    // missing node decides alone: "false" without one still gives true. An empty switch counts as
    // not asked for.
    const Case cases[] = {
        {"a GPU and nothing set", {std::nullopt, std::nullopt, true}, false},
        {"no render node", {std::nullopt, std::nullopt, false}, true},
        {"software asked for", {"1", std::nullopt, true}, true},
        {"software asked for in words", {"TRUE", std::nullopt, true}, true},
        {"software turned off", {"0", std::nullopt, true}, false},
        {"software turned off in words", {"No", std::nullopt, true}, false},
        {"empty value", {"", std::nullopt, true}, false},
        {"turned off, but no render node", {"false", std::nullopt, false}, true},
        {"llvmpipe named", {std::nullopt, "llvmpipe", true}, true},
        {"softpipe named", {std::nullopt, "softpipe", true}, true},
        {"a hardware driver named", {std::nullopt, "radeonsi", true}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gl_is_software(c.facts), c.software) << c.name;
}

// The variables it may set, put back as they were after each case.
class PaintingEnvironment : public ::testing::Test {
protected:
    // The order matters: the before and after columns of the test's table are matched to these
    // names by index.
    static constexpr const char* kNames[] = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "GTK_OVERLAY_SCROLLING",
                                             "WEBKIT_DISABLE_DMABUF_RENDERER"};
    // Must equal the number of names above, since it bounds each loop over them and sizes the
    // saved values.
    static constexpr int kCount = 3;
    void SetUp() override {
        for (int i = 0; i < kCount; ++i) {
            const char* v = std::getenv(kNames[i]);
            // Copied into a string because a later setenv or unsetenv may invalidate getenv's
            // pointer; nullopt keeps unset apart from empty.
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    void TearDown() override {
        for (int i = 0; i < kCount; ++i)
            put(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    // A null value removes the variable; the 1 makes setenv replace a value already there.
    static void put(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    static std::string read(const char* name) {
        const char* v = std::getenv(name);
        // A std::string can't be built from null, so unset reads as a marker the table can name.
        return v ? v : "(unset)";
    }

private:
    std::optional<std::string> saved_[kCount];
};

TEST_F(PaintingEnvironment,
       SoftwareGlPaintsOnTheCpuWithClassicScrollBarsAndSharedMemoryFramesUnlessTheUserSaidOtherwise) {
    struct Case {
        const char* name;
        bool software;
        const char* before[kCount];  // nullptr: unset
        const char* after[kCount];
    };
    // A value set beforehand survives while the others still get their defaults: "0", unset, unset
    // ends as "0", "0", "1".
    const Case cases[] = {
        {"software, nothing set", true, {nullptr, nullptr, nullptr}, {"1", "0", "1"}},
        {"software, the user's CPU painting kept", true, {"0", nullptr, nullptr}, {"0", "0", "1"}},
        {"software, the user's overlay bars kept", true, {nullptr, "1", nullptr}, {"1", "1", "1"}},
        {"software, the user's DMA-BUF frames kept", true, {nullptr, nullptr, "0"}, {"1", "0", "0"}},
        {"a GPU: nothing changed", false, {nullptr, nullptr, nullptr}, {"(unset)", "(unset)", "(unset)"}},
    };
    for (const auto& c : cases) {
        // Each case sets or clears all the variables first, as the previous one leaves its own
        // behind: the fourth ends with "1", "0", "0", which would fail the GPU row's "(unset)".
        for (int i = 0; i < kCount; ++i)
            put(kNames[i], c.before[i]);
        // The render node is always present here, so the switch alone picks software, whatever
        // machine runs the test.
        choose_painting(
            GlFacts{c.software ? std::optional<std::string_view>("1") : std::nullopt, std::nullopt, true});
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(read(kNames[i]), c.after[i]) << c.name << ": " << kNames[i];
    }
}

}  // namespace
}  // namespace velmoran::framework::gtk
