// scheme_body.h: the body a page sent with a request to one of the window's own schemes.
#pragma once
#include <webkit2/webkit2.h>

#include <string>

namespace velmoran::framework::gtk {

// The whole body, read on the main thread; empty when the request carries none.
std::string scheme_request_body(WebKitURISchemeRequest* request);

}  // namespace velmoran::framework::gtk
