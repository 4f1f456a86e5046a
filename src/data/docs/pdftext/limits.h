// limits.h: what the PDF helper allows itself before it reads a byte of its input.
#pragma once
#include <cstdint>

namespace velmoran::data::docs::pdftext {

// Room for a 200 MiB, 10,000-page file: poppler holds the bytes, its object cache, decoded streams and
// fonts, and the text grows beside them. Far above any real document, far below what a runaway parse
// would take from the machine.
inline constexpr std::uint64_t kAddressSpaceBytes = std::uint64_t{6} << 30;
// CPU seconds for such a file; the app's wall-clock limit usually comes first.
inline constexpr std::uint64_t kCpuSeconds = 600;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLimitAddressSpace = false;  // the sanitizer reserves terabytes of shadow memory
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kLimitAddressSpace = false;
#else
inline constexpr bool kLimitAddressSpace = true;
#endif
#else
inline constexpr bool kLimitAddressSpace = true;
#endif

}  // namespace velmoran::data::docs::pdftext
