// imagegen_build.h: the identity of the image engine build (stable-diffusion.cpp) this version uses.
// The image engine's install and server live in their own module; the runtime's clean-up needs only
// these names to know which image engine folders are older builds.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmoran::imagegen {

inline constexpr std::string_view kImageEngineTag = "master-945-a1ded76";
// The build folder under the runtime folder: "sd-" and the tag.
inline constexpr std::string_view kImageEngineFolder = "sd-master-945-a1ded76";

// The number between "sd-master-" and the next "-" (or the end): 945 for the current build. None when
// the name has another start or no decimal number (digits, a "+" in front allowed) that fits 32 bits
// stands there.
std::optional<std::uint32_t> engine_build_number(std::string_view name);

}  // namespace velmoran::imagegen
