// picture_mime.h: the image subsystem's rule for a picture file's MIME type. It lives with the
// foundations because the data store and the attachments hand pictures to the frontend as data
// addresses below the image subsystem's folder; the namespace stays the image subsystem's.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmoran::imagegen {

// The MIME type of one of the six picture extensions (already lower-cased), or none.
std::optional<std::string_view> known_picture_mime(std::string_view extension);

// By the extension of the path's last component (the text after its last dot; none when the only dot
// leads), fully lower-cased: png, jpg, jpeg, gif, webp and bmp by their types, anything else
// "image/png".
std::string_view picture_mime_type(const std::filesystem::path& path);

}  // namespace velmoran::imagegen
