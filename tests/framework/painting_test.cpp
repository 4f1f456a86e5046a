// Which GL the web processes would get, from the environment and the machine's render nodes.
#include "framework/gtk/painting.h"

#include <gtest/gtest.h>

namespace velmoran::framework::gtk {
namespace {

TEST(Painting, SoftwareGlIsToldFromTheEnvironmentAndTheRenderNodes) {
    struct Case {
        const char* name;
        GlFacts facts;
        bool software;
    };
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

}  // namespace
}  // namespace velmoran::framework::gtk
