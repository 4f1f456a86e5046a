/*
 * Maps a picture's file name to a MIME type: the path's extension is cut out, lower-cased and
 * looked up in a fixed table, with PNG as the fallback.
 */
#include "base/picture_mime.h"

#include <unicode/unistr.h>

#include <string>

#include "base/utf8.h"

namespace velmoran::imagegen {

namespace {

struct Picture {
    std::string_view extension;
    std::string_view mime;
};
constexpr Picture kPictures[] = {{"png", "image/png"}, {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
                                 {"gif", "image/gif"}, {"webp", "image/webp"}, {"bmp", "image/bmp"}};
constexpr std::string_view kFallback = "image/png";

}  // namespace

std::optional<std::string_view> known_picture_mime(std::string_view extension) {
    for (const auto& picture : kPictures)
        if (picture.extension == extension) return picture.mime;
    return std::nullopt;
}

std::string_view picture_mime_type(const std::filesystem::path& path) {
    const std::string name = utf8::lossy(path.filename().native());
    const std::size_t dot = name.rfind('.');
    // Without the npos test, npos + 1 would wrap to 0 and a file named just "gif" would pass for a
    // GIF.
    if (dot == std::string::npos || dot == 0) return kFallback;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    // Full lower-casing: "JPEG" and the Kelvin sign's "K" fold as Unicode folds them, not byte by byte.
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(extension.data(), static_cast<int32_t>(extension.size())))
        .toLower()
        .toUTF8String(lower);
    // The view outlives the local strings because it points at a literal, from the table or the
    // fallback; "photo." has an empty extension and gets the fallback.
    return known_picture_mime(lower).value_or(kFallback);
}

}  // namespace velmoran::imagegen
