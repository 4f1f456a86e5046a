// png.h: the PNG work of the stored pictures: the header check that guards every write, and the cut of an
// engine's picture down to the size that was asked for.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmoran::imagegen {

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size in IHDR once the signature and every chunk up to the first image data chunk have been read,
// each checksum checked (ancillary chunks too). No pixel is decoded. None for anything else.
std::optional<PictureSize> png_size(std::string_view bytes);

struct FittedPicture {
    std::string png;
    PictureSize size;  // of the picture in `png`
};

// The engine's PNG cut to at most `width` x `height`: each direction in which it is larger loses its
// surplus around the centre (the odd pixel on the right and at the bottom); a direction in which it is
// not larger stays as it is, nothing is ever enlarged. A picture that needs no cut is handed back byte
// for byte without being decoded. The cut keeps the colour type, bit depth, palette and transparency.
Result<FittedPicture> fit_engine_picture(std::string_view png, std::uint32_t width, std::uint32_t height);

}  // namespace velmoran::imagegen
