// painting.h: how the web processes paint. WebKit paints pages through the GPU by default; on a
// software GL (no render node, or Mesa told to render in software) that GPU is the CPU again, at the
// cost of a GL context and its buffers in every web process (some 60 MiB for the main window's page),
// so there it paints on the CPU straight away. There it also shows classic scroll bars: an overlay
// bar fades in and out over some three seconds each time it shows (a page that grows or scrolls), and
// every frame of that fade is composited on the CPU, about two cores' worth while it lasts. And there
// the page's frames go to the window in shared memory rather than as DMA-BUFs: a DMA-BUF frame is
// composited whole by the software GL on every processor, some 25 ms of CPU for any change however
// small (a step line added to a chat answer), against some 3.5 ms for a shared-memory frame, the
// window's own copy of it included.
#pragma once
#include <optional>
#include <string_view>

namespace velmoran::framework::gtk {

// What the choice looks at: the environment's values (none when unset) and whether the machine has a
// GPU render node.
struct GlFacts {
    std::optional<std::string_view> libgl_always_software;  // LIBGL_ALWAYS_SOFTWARE
    std::optional<std::string_view> gallium_driver;         // GALLIUM_DRIVER
    bool render_node = false;                               // any /dev/dri/renderD*
};

// Whether the GL a web process would get renders in software.
bool gl_is_software(const GlFacts& facts);

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1, GTK_OVERLAY_SCROLLING=0 and WEBKIT_DISABLE_DMABUF_RENDERER=1
// for the window and the web processes to come when the GL is a software one; a value already set
// (the user's own choice) is left as it is, each on its own. Call before any thread starts: it changes
// the environment.
void choose_painting(const GlFacts& facts);
// The same for this machine's GL.
void choose_painting();

}  // namespace velmoran::framework::gtk
