// navigation.h: which top-level addresses the browser pane and the page reader may load.
#pragma once
#include <string_view>

namespace velmoran::browser {

// True for http, https and about addresses ("about:blank" included); every other scheme (file, data,
// mailto, the app's own and the rest) and every unparsable address is refused, silently.
bool allow_navigation(std::string_view address);

}  // namespace velmoran::browser
