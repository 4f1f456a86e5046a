/*
 * Drains a scheme request's body stream into one string with blocking reads, 64 KiB at most at a
 * time.
 */
#include "framework/gtk/scheme_body.h"

namespace velmoran::framework::gtk {

std::string scheme_request_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buffer[65536];
    gssize n;
    // Zero marks the end and -1 an error; both stop the loop, keeping the bytes read so far.
    while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
        body.append(buffer, static_cast<std::size_t>(n));
    g_object_unref(stream);
    return body;
}

}  // namespace velmoran::framework::gtk
