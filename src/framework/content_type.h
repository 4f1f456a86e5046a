// content_type.h: the content type the app:// scheme answers with, from the path and the file's bytes.
#pragma once
#include <string_view>

namespace velmoran::framework {

// An ".svg" path by its extension; else a file kind recognised from the first bytes (fonts, pictures,
// archives); else the extension; "application/octet-stream" when nothing decides. Scripts come out as
// "text/javascript", the only type WebKit runs as a module or worker.
std::string_view content_type(std::string_view path, std::string_view bytes);

}  // namespace velmoran::framework
