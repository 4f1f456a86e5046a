/*
 * Tries a fixed series of tests in which the first match wins: one extension, the signature table,
 * the WebP check, then the remaining extensions. Bytes therefore outrank most names, so a PNG
 * stored as "logo.css" is answered as "image/png". The results are string literals, so the
 * returned view stays valid after both arguments are gone.
 */
#include "framework/content_type.h"

#include <array>

namespace velmoran::framework {

namespace {

// The dot is sought only after the last slash: "a.b/readme" has no extension, and "app.min.js"
// gives "js".
std::string_view extension(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

struct Magic {
    // A signature with zero bytes needs an explicit length: one starting with zero would otherwise
    // become empty and match every file.
    std::string_view prefix;
    std::string_view type;
};

// Binary kinds that a frontend build can hold. Text kinds (HTML, CSS, scripts, SVG) have no reliable
// signature and are left to the extension.
constexpr std::array<Magic, 12> kMagic = {{
    {std::string_view("\x00\x01\x00\x00", 4), "application/font-sfnt"},
    {"true", "application/font-sfnt"},
    {"OTTO", "application/font-sfnt"},
    {"wOFF", "application/font-woff"},
    {"wOF2", "application/font-woff"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF8", "image/gif"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00"
                      "asm",
                      4),
     "application/wasm"},
    {"%PDF-", "application/pdf"},
    {"PK\x03\x04", "application/zip"},
}};

bool is_webp(std::string_view bytes) {
    // Bytes 4 to 7 hold the RIFF size, which varies. The length test comes first because substr
    // throws past the end.
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

}  // namespace

std::string_view content_type(std::string_view path, std::string_view bytes) {
    std::string_view ext = extension(path);
    if (ext == "svg") return "image/svg+xml";
    for (const auto& m : kMagic)
        if (bytes.starts_with(m.prefix)) return m.type;
    if (is_webp(bytes)) return "image/webp";
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "jsonld") return "application/ld+json";
    if (ext == "mp4") return "video/mp4";
    if (ext == "rtf") return "application/rtf";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

}  // namespace velmoran::framework
