// hex.h: bytes as lower-case hexadecimal, the form of digests in request signatures and of the random
// ids the app gives its records and files.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace velmoran::hex {

// Two digits per byte, "0"-"9" and "a"-"f".
std::string encode(std::string_view bytes);

// `count` bytes from the kernel's random source, as they came. Ends the process when the source fails.
std::string random_bytes(std::size_t count);

// `count` bytes from the kernel's random source, encoded. Ends the process when the source fails: an
// id that may repeat could take another record's place, and there is no sensible way on without one.
std::string random(std::size_t count);

}  // namespace velmoran::hex
