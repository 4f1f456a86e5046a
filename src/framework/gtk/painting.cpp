#include "framework/gtk/painting.h"

#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <string>

namespace velmoran::framework::gtk {

namespace {

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

bool any_render_node() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace

bool gl_is_software(const GlFacts& facts) {
    // Mesa reads LIBGL_ALWAYS_SOFTWARE as a boolean: "0", "false", "n" and "no" (any case) and empty
    // leave the hardware driver on.
    if (facts.libgl_always_software) {
        std::string value(*facts.libgl_always_software);
        for (char& c : value)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!value.empty() && value != "0" && value != "false" && value != "n" && value != "no") return true;
    }
    if (facts.gallium_driver && (*facts.gallium_driver == "llvmpipe" || *facts.gallium_driver == "softpipe" ||
                                 *facts.gallium_driver == "swr"))
        return true;
    return !facts.render_node;
}

void choose_painting(const GlFacts& facts) {
    if (!gl_is_software(facts)) return;
    // Each one is left as the user set it; setenv only fills what is unset.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    setenv("GTK_OVERLAY_SCROLLING", "0", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

void choose_painting() {
    choose_painting({environment("LIBGL_ALWAYS_SOFTWARE"), environment("GALLIUM_DRIVER"), any_render_node()});
}

}  // namespace velmoran::framework::gtk
