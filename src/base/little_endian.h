// little_endian.h: reading the little-endian integers of binary file formats (ZIP, compound files, Word)
// from bytes that need not be aligned. The caller has checked that the bytes are there.
#pragma once
#include <cstdint>

namespace velmoran::little_endian {

inline std::uint16_t u16(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

inline std::uint32_t u32(const char* p) {
    return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}

inline std::uint64_t u64(const char* p) {
    return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

}  // namespace velmoran::little_endian
