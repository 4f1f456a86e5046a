/*
 * Parses the address and decides by its scheme alone; the host, port and path play no part here.
 */
#include "browser/navigation.h"

#include "url/url.h"

namespace velmoran::browser {

bool allow_navigation(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed) return false;
    const std::string_view scheme = parsed->scheme();
    return scheme == "http" || scheme == "https" || scheme == "about";
}

}  // namespace velmoran::browser
